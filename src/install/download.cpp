/*
 * Downloads a batch of files, or one document into memory, under a root directory, checking each
 * by size and SHA-1 and reusing what is already in place. Run::plan prepares directories through
 * SafeDirectories, sorts every job with look into trusted by the FileRecord, to be hashed, or to
 * fetch, hashes the doubtful ones across cores, and queues the rest by mirrored host, largest
 * first. Run::loop then drives a libcurl multi handle: start_ready lets each host take turns up to
 * options.jobs transfers, on_header and on_body stream bytes into a part file and a running SHA-1,
 * and finish judges the result. A good file is moved into place (unpacked from LZMA when asked)
 * and recorded; a bad one is requeued for a retry or reported. libcurl and liblzma are bound on
 * first use, so a run with nothing to fetch never loads them.
 */
#include "install/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <lzma.h>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/library.hpp"

namespace quill::install {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to libcurl as-is by start, in seconds; the low-speed pair below aborts a stalled transfer
// with a timeout code that transient_code counts as worth a retry.
constexpr long CONNECT_TIMEOUT_SECONDS = 15;
// A transfer that moves less than this for this long is abandoned (and retried).
constexpr long LOW_SPEED_BYTES = 1024;
constexpr long LOW_SPEED_SECONDS = 30;
constexpr long MAX_REDIRECTS = 10;
// Network errors, 5xx, 408 and 429 are retried up to this many times after a wait; a byte mismatch
// is retried this many times at once, with its part file deleted first.
constexpr int TRANSIENT_RETRIES = 3;
constexpr int MISMATCH_RETRIES = 1;
// A 429 that asks for a longer wait than this fails the job instead of holding the whole run.
constexpr long MAX_RETRY_AFTER_SECONDS = 60;
constexpr const char* USER_AGENT = "quill/0.1.0";

// clang-format off
#define QUILL_CURL_FUNCTIONS(X)                                                                              \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)       \
    X(curl_easy_strerror) X(curl_easy_reset) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_setopt)    \
    X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll)             \
    X(curl_multi_info_read) X(curl_slist_append) X(curl_slist_free_all)
// clang-format on

#define QUILL_LZMA_FUNCTIONS(X) X(lzma_alone_decoder) X(lzma_code) X(lzma_end)

// Each listed name becomes a null function pointer of that function's own type, filled in when the
// library is bound.
#define QUILL_DECLARE_SLOT(name) decltype(&::name) name = nullptr;

// libcurl and liblzma are loaded when an install starts, as the other commands never need them.
struct Curl {
    QUILL_CURL_FUNCTIONS(QUILL_DECLARE_SLOT)
    std::string error;
};
struct Lzma {
    QUILL_LZMA_FUNCTIONS(QUILL_DECLARE_SLOT)
    std::string error;
};

// Bound once, behind a function-local static; when binding fails, error says why, and go and
// unpack_lzma check it before any slot is called. curl_global_init runs only when binding
// succeeded.
const Curl& curl() {
    static const Curl loaded = [] {
        Curl c;
        platform::LibraryLoader library("libcurl.so.4");
        QUILL_BIND_LIBRARY(library, c, QUILL_CURL_FUNCTIONS);
        c.error = library.error();
        if (c.error.empty()) c.curl_global_init(CURL_GLOBAL_DEFAULT);
        return c;
    }();
    return loaded;
}

// Same lazy binding as curl(); unpack_lzma checks error before calling a slot.
const Lzma& lzma() {
    static const Lzma loaded = [] {
        Lzma l;
        platform::LibraryLoader library("liblzma.so.5");
        QUILL_BIND_LIBRARY(library, l, QUILL_LZMA_FUNCTIONS);
        l.error = library.error();
        return l;
    }();
    return loaded;
}

// Modification time in nanoseconds, the form the FileRecord is given and compared against; e.g. 2
// s and 5 ns gives 2000000005.
std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Reads errno when called, so it must run before anything else can change errno.
Error errno_error(std::string_view what, const fs::path& path) {
    return Error(ErrorKind::Io, fmt::format("{} {}", what, path.string()), Error(std::strerror(errno)));
}

// 0 or the errno of the failed write.
int write_all(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

// Hashes `fd` from its start up to `size` bytes (or its end); the bytes read.
std::uint64_t hash_fd(int fd, platform::Sha1Stream& sha1, std::uint64_t size = UINT64_MAX) {
    // One 256 KiB buffer per thread, as plan hashes on several threads at once.
    static thread_local std::array<std::uint8_t, 1 << 18> buffer;
    std::uint64_t done = 0;
    while (done < size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Stops on end of file or a read error; callers compare the count returned with the size
        // they expected to catch a short or failed read.
        if (n <= 0) break;
        sha1.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

std::string host_of(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    start += 3;
    auto end = url.find_first_of("/?#", start);
    return std::string(url.substr(start, end == std::string_view::npos ? url.size() - start : end - start));
}

// Expected digests are lowered so the text comparison with computed digests does not depend on
// case.
std::string lower_hex(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Failures of the connection itself, worth another attempt; any other code, such as a refused
// certificate or too many redirects, fails the job at once.
bool transient_code(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_WEIRD_SERVER_REPLY: return true;
        default: return false;
    }
}

// One file (or document) on its way.
struct Transfer {
    std::size_t job = 0;
    std::string url;  // after mirrors
    fs::path final;   // empty for a document
    fs::path part;    // where the bytes go
    int fd = -1;
    // Set for a document: the body is appended here instead of written to fd.
    std::string* memory = nullptr;
    std::uint64_t limit = 0;   // the most bytes the body may have
    std::uint64_t offset = 0;  // bytes already in the part when the request went out
    std::uint64_t received = 0;
    // Covers the whole file from byte 0: resumed bytes are hashed in start before the request goes
    // out, and it is restarted when the server sends the full file instead.
    std::optional<platform::Sha1Stream> sha1;
    CURL* easy = nullptr;
    // The final response's status, set by on_header when that response's headers end; 0 until
    // then.
    long status = 0;
    bool resumed = false;  // a Range was asked
    bool restarted = false;
    // Set by a callback that refused the body for its size; judge reports it as a mismatch.
    bool too_large = false;
    // errno of a failed write or truncate in a callback; judge reports it before anything else.
    int write_errno = 0;
    // Filled by libcurl through CURLOPT_ERRORBUFFER; judge prefers this text to the generic one
    // for the code.
    std::array<char, CURL_ERROR_SIZE> error_text{};
};

// Called once per header line; a blank line ends one response's headers. Interim 1xx and redirect
// 3xx responses are passed over, so status is set only for the response whose body is kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl().curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return size * count;
        if (status >= 300 && status < 400) return size * count;  // a redirect: another response follows
        t->status = status;
        // E.g. a resume from byte 1000 answered with 200: offset drops to 0, the digest restarts
        // and the part is truncated, so the full body is written from byte 0.
        if (status == 200 && t->offset > 0) {
            // The server ignored the Range: the file starts over.
            t->restarted = true;
            t->offset = 0;
            t->sha1.emplace();
            if (t->fd >= 0 && ::ftruncate(t->fd, 0) != 0) {
                t->write_errno = errno;
                return 0;
            }
        }
        // Refuses before any body arrives when the declared length cannot fit: offset 1000 plus
        // 5000 declared against a limit of 5500 sets too_large. An unknown length is left to
        // on_body.
        if (status == 200 || status == 206) {
            curl_off_t declared = -1;
            curl().curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            if (declared > 0 && t->offset + static_cast<std::uint64_t>(declared) > t->limit) {
                t->too_large = true;
                return 0;
            }
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Failing statuses end at once: their bodies are of no use.
    if (t->status != 200 && t->status != 206) return 0;
    // Resumed bytes count too, so the limit bounds the whole file, not just this response.
    if (t->offset + t->received + n > t->limit) {
        t->too_large = true;
        return 0;
    }
    if (t->memory != nullptr) {
        t->memory->append(data, n);
    } else if (int e = write_all(t->fd, data, n, static_cast<off_t>(t->offset + t->received)); e != 0) {
        t->write_errno = e;
        return 0;
    }
    // Only bytes actually kept enter the digest, and in file order.
    t->sha1->update(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
    t->received += n;
    return n;
}

// A job's place in the run.
struct JobState {
    // One per job, indexed like jobs_, kept across attempts; the counters cap retries at
    // TRANSIENT_RETRIES and MISMATCH_RETRIES.
    int transient_failures = 0;
    int mismatches = 0;
    // When a job in waiting_ may start again; loop and start_ready compare it with the clock.
    Clock::time_point ready_at{};
};

// judge and place return this; finish reads ok, then mismatch, then retry to choose between done,
// restart now, retry later and failure.
struct Outcome {
    bool ok = false;
    bool retry = false;                             // worth another attempt
    bool mismatch = false;                          // the bytes were wrong: start over
    std::optional<std::chrono::milliseconds> wait;  // the server's Retry-After
    // Set whenever ok is false; finish moves it into the report's failure.
    std::optional<Error> error;
};

// Unpacks the LZMA-alone stream at `packed` into `out_path`, checking the result.
Status unpack_lzma(const fs::path& packed, const fs::path& out_path, const FileCheck& check) {
    // A liblzma that failed to load fails the unpack with its load error as context.
    const Lzma& api = lzma();
    if (!api.error.empty()) return fail(Error(api.error).context("unpack LZMA"));
    int in = ::open(packed.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno_error("open", packed));
    // O_NOFOLLOW refuses a link under the output name, and O_TRUNC drops whatever an earlier run
    // left there.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        ::close(in);
        return std::unexpected(errno_error("write", out_path));
    }
    // Closer ends the decoder and closes both descriptors on every return below.
    lzma_stream stream = LZMA_STREAM_INIT;
    struct Closer {
        int in, out;
        lzma_stream* stream;
        ~Closer() {
            lzma().lzma_end(stream);
            ::close(in);
            ::close(out);
        }
    } closer{in, out, &stream};
    // The memory limit bounds the dictionary a hostile stream may ask for.
    if (api.lzma_alone_decoder(&stream, std::uint64_t{64} << 20) != LZMA_OK) return fail("unpack LZMA: bad stream");
    // Output is bounded by the expected size, or MAX_UNSIZED_FILE when none is given, so a small
    // stream cannot expand without limit.
    const std::uint64_t limit = check.size.value_or(MAX_UNSIZED_FILE);
    std::vector<std::uint8_t> input(1 << 16), output(1 << 17);
    platform::Sha1Stream sha1;
    std::uint64_t written = 0;
    bool input_done = false;
    while (true) {
        // Input is refilled only once the decoder has used all of it; a read of 0 marks the end
        // and switches the decoder to LZMA_FINISH.
        if (stream.avail_in == 0 && !input_done) {
            ssize_t n = ::read(in, input.data(), input.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_error("read", packed));
            input_done = n == 0;
            stream.next_in = input.data();
            stream.avail_in = static_cast<std::size_t>(n);
        }
        stream.next_out = output.data();
        stream.avail_out = output.size();
        lzma_ret rc = api.lzma_code(&stream, input_done ? LZMA_FINISH : LZMA_RUN);
        std::size_t produced = output.size() - stream.avail_out;
        // Checked before writing, so no more than limit bytes ever reach the disk.
        if (written + produced > limit) return fail(ErrorKind::TooLarge, "unpacked file larger than {} bytes", limit);
        if (int e = write_all(out, reinterpret_cast<const char*>(output.data()), produced, static_cast<off_t>(written));
            e != 0) {
            errno = e;
            return std::unexpected(errno_error("write", out_path));
        }
        sha1.update(std::span(output.data(), produced));
        written += produced;
        if (rc == LZMA_STREAM_END) break;
        if (rc != LZMA_OK) return fail(ErrorKind::Malformed, "unpack LZMA: damaged stream");
        // With all input used and nothing produced but no end marker, the stream was cut short;
        // without this check the loop would spin for ever.
        if (input_done && stream.avail_in == 0 && produced == 0)
            return fail(ErrorKind::Truncated, "unpack LZMA: stream ends early");
    }
    // Both checks are optional: an absent size or empty digest skips that check.
    if (check.size && written != *check.size) {
        return fail(ErrorKind::Malformed, "unpacked size mismatch: expected {} bytes, got {}", *check.size, written);
    }
    std::string got = platform::to_hex(sha1.finish());
    if (!check.sha1.empty() && got != check.sha1) {
        return fail(ErrorKind::Malformed, "unpacked SHA-1 mismatch: expected {}, got {}", check.sha1, got);
    }
    return {};
}

// One pass over a job list: go plans, runs the transfer loop and moves the report out, so a Run
// serves one go call. It keeps references to the caller's root, record, options and jobs, which
// must outlive it.
class Run {
public:
    // states_ gets one entry per job; random_ seeds the backoff jitter.
    Run(const fs::path& root, FileRecord& record, const EngineOptions& options, std::vector<DownloadJob>& jobs)
        : root_(root), prefix_(root.string() + "/"), record_(record), options_(options), jobs_(jobs), tree_(root),
          states_(jobs.size()), random_(std::random_device{}()) {}

    // Documents go to memory: `memory` non-null and a single job.
    DownloadReport go(std::string* memory = nullptr, std::uint64_t memory_limit = 0) {
        // With memory set, plan skips the disk and job 0 is fetched straight away.
        memory_ = memory;
        memory_limit_ = memory_limit;
        plan();
        // A complete install never loads the HTTP client.
        if (all_queues_empty()) {
            progress(true);
            return std::move(report_);
        }
        const Curl& api = curl();
        // If libcurl failed to load or the multi handle cannot be made, every queued job fails
        // with that cause and nothing is fetched.
        multi_ = api.error.empty() ? api.curl_multi_init() : nullptr;
        if (multi_ == nullptr) {
            Error cause = api.error.empty() ? Error("failed to initialise the HTTP client")
                                            : Error(api.error).context("failed to initialise the HTTP client");
            for (auto& [name, host] : hosts_) {
                for (std::size_t i : host.queue) failed(i, apply_mirrors(jobs_[i].url, options_.mirrors), cause);
                host.queue.clear();
            }
            return std::move(report_);
        }
        // Multiplexing lets transfers to one host share a connection; the connection cap here and
        // start_ready's cap on running transfers both use options.jobs.
        api.curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        api.curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(options_.jobs));
        loop();
        // Easy handles are reused across transfers and freed only here, once the loop has removed
        // them all from the multi handle.
        for (CURL* easy : idle_) api.curl_easy_cleanup(easy);
        api.curl_multi_cleanup(multi_);
        progress(true);
        return std::move(report_);
    }

private:
    // Files already in place are counted; the rest queue by host, largest first.
    void plan() {
        std::vector<std::size_t> order;
        order.reserve(jobs_.size());
        std::vector<Candidate> to_hash;
        // A document has no path on disk, so it is fetched without a look.
        if (memory_ != nullptr) {
            order.push_back(0);
        } else {
            // Directories first, one after the other (a link on the way is refused before anything
            // is looked at through it); then each file's state, on every core, as a complete
            // install is this look and nothing else.
            std::vector<char> ready(jobs_.size(), 0);
            for (std::size_t i = 0; i < jobs_.size(); ++i) {
                // prepare fills the tree's cache of known directories, so it runs on this thread
                // alone, in job order; a job whose directories fail is reported and skipped.
                if (auto prepared = tree_.prepare(jobs_[i].path); !prepared) {
                    failed(i, jobs_[i].url, std::move(prepared.error()));
                } else {
                    ready[i] = 1;
                }
            }
            std::vector<Candidate> candidates(jobs_.size());
            std::vector<Look> looks(jobs_.size(), Look::fetch);
            // Threads only from 512 jobs on; each call writes index i of candidates and looks and
            // nothing else of either.
            parallel_for(jobs_.size(), jobs_.size() >= 512, [&](std::size_t i) {
                candidates[i].job = i;
                if (ready[i] != 0) looks[i] = look(jobs_[i], candidates[i].st);
            });
            for (std::size_t i = 0; i < jobs_.size(); ++i) {
                if (ready[i] == 0) continue;
                switch (looks[i]) {
                    case Look::trusted: ++report_.reused; break;
                    case Look::hash: to_hash.push_back(candidates[i]); break;
                    case Look::fetch: order.push_back(i); break;
                }
            }
        }
        // Hashing what is there is the whole cost of a run over a complete install (and of
        // --verify): it is spread over the cores.
        std::vector<char> same = hash_all(to_hash);
        // A file whose digest differs is forgotten by the record, so a later run will not trust
        // it, and is fetched.
        for (std::size_t k = 0; k < to_hash.size(); ++k) {
            const std::size_t i = to_hash[k].job;
            if (same[k] != 0) {
                settle(jobs_[i], to_hash[k].st);
                ++report_.reused;
            } else {
                record_.forget(jobs_[i].path);
                order.push_back(i);
            }
        }
        // Totals cover only what will be fetched; a job without a size adds 0 bytes.
        for (std::size_t i : order) progress_.bytes_total += jobs_[i].check.size.value_or(0);
        progress_.files_total = order.size();
        // Largest first so long transfers start early; stable, so equal sizes keep job order:
        // sizes 5, 9, 5 give 9, then the first 5, then the second.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return jobs_[a].check.size.value_or(0) > jobs_[b].check.size.value_or(0);
        });
        // Hosts are keyed by the mirrored URL; host_order_ keeps their first appearance, the fixed
        // turn start_ready follows.
        for (std::size_t i : order) {
            std::string url = apply_mirrors(jobs_[i].url, options_.mirrors);
            std::string host = host_of(url);
            auto [it, fresh] = hosts_.try_emplace(host);
            if (fresh) host_order_.push_back(host);
            it->second.queue.push_back(i);
        }
    }

public:
    // trusted: the record vouches for size, mtime and digest; hash: the size fits but the bytes
    // must be read; fetch: missing, not a regular file, wrong size, or no digest to compare with.
    enum class Look { trusted, hash, fetch };
    struct Candidate {
        std::size_t job = 0;
        struct stat st {};
    };

    // What the file at the job's path is worth: trusted by the record, to be hashed, or to fetch.
    Look look(const DownloadJob& job, struct stat& st) {
        // For a packed job the file at the path is the unpacked one, so its check applies.
        const FileCheck& check = job.unpacked ? *job.unpacked : job.check;
        const std::string at = prefix_ + job.path;
        // lstat, so a link at the path is never taken for the file; it counts as missing.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Look::fetch;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (check.size && size != *check.size) return Look::fetch;
        // With verify set the record is bypassed and every file with a digest is hashed.
        if (!options_.verify && record_.trusts(job.path, size, mtime_ns(st), check.sha1)) {
            // A trusted file that lost its execute bit gets it back here, as settle never runs for
            // it.
            if (job.executable && (st.st_mode & 0100) == 0) ::chmod(at.c_str(), 0755);
            return Look::trusted;
        }
        return check.sha1.empty() ? Look::fetch : Look::hash;  // nothing to compare with: fetch it
    }

    // Whether each candidate's file has its job's digest.
    std::vector<char> hash_all(const std::vector<Candidate>& candidates) {
        std::vector<char> same(candidates.size(), 0);
        std::uint64_t bytes = 0;
        for (const auto& c : candidates) bytes += static_cast<std::uint64_t>(c.st.st_size);
        // Threads only where there is enough to hash to pay for them.
        parallel_for(candidates.size(), bytes >= (std::uint64_t{8} << 20), [&](std::size_t k) {
            const DownloadJob& job = jobs_[candidates[k].job];
            const FileCheck& check = job.unpacked ? *job.unpacked : job.check;
            // file_digest gives an empty string on a failed open or short read, which counts as
            // different, since look sends only jobs with a digest here.
            same[k] = static_cast<char>(file_digest(root_ / job.path, candidates[k].st) == check.sha1);
        });
        return same;
    }

    // fn(0) … fn(count - 1), spread over the cores when `spread`.
    template <class Fn>
    static void parallel_for(std::size_t count, bool spread, const Fn& fn) {
        // Workers pull indexes from a shared counter, so uneven costs even out and each index runs
        // once.
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i = next++; i < count; i = next++) fn(i);
        };
        // Between 1 and 8 threads; a hardware count of 0 clamps to 1, and the calling thread is
        // one of them.
        const unsigned threads = spread ? std::clamp(std::thread::hardware_concurrency(), 1u, 8u) : 1;
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
        for (auto& helper : helpers) helper.join();
    }

    static std::string file_digest(const fs::path& at, const struct stat& st) {
        // O_NOFOLLOW: a link swapped in after the lstat is not read through.
        int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return {};
        platform::Sha1Stream sha1;
        const std::uint64_t read = hash_fd(fd, sha1);
        ::close(fd);
        // A file whose size changed since the stat gives an empty digest and is fetched.
        if (read != static_cast<std::uint64_t>(st.st_size)) return {};
        return platform::to_hex(sha1.finish());
    }

    // A file found to be right: recorded, and executable when it should be.
    void settle(const DownloadJob& job, const struct stat& st) {
        const FileCheck& check = job.unpacked ? *job.unpacked : job.check;
        const std::string at = prefix_ + job.path;
        if (job.executable && (st.st_mode & 0100) == 0) ::chmod(at.c_str(), 0755);
        // Records the stat taken before hashing, so a later run trusts the file by size and mtime
        // without reading it again.
        record_.put(job.path, static_cast<std::uint64_t>(st.st_size), mtime_ns(st), check.sha1);
    }

    // look and, if needed, a hash for one job on the calling thread, updating the record as plan
    // does: forgotten on a mismatch, settled on a match.
    bool in_place(const DownloadJob& job) {
        Candidate candidate{0, {}};
        switch (look(job, candidate.st)) {
            case Look::trusted: return true;
            case Look::fetch: return false;
            case Look::hash: break;
        }
        const FileCheck& check = job.unpacked ? *job.unpacked : job.check;
        if (file_digest(root_ / job.path, candidate.st) != check.sha1) {
            record_.forget(job.path);
            return false;
        }
        settle(job, candidate.st);
        return true;
    }

private:
    // queue holds job indexes still to start; running counts transfers in flight, which
    // start_ready keeps below options.jobs.
    struct Host {
        std::deque<std::size_t> queue;
        unsigned running = 0;
    };

    void loop() {
        const Curl& api = curl();
        auto last_progress = Clock::now();
        while (true) {
            start_ready();
            // Done when nothing runs, no retry waits and every host queue is empty.
            if (running_.empty() && waiting_.empty() && all_queues_empty()) break;
            int still = 0;
            // Moves every transfer on without blocking; completed ones are then drained from
            // info_read.
            api.curl_multi_perform(multi_, &still);
            int left = 0;
            bool finished = false;
            while (CURLMsg* message = api.curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                finish(message->easy_handle, message->data.result);
                finished = true;
            }
            if (options_.on_progress && Clock::now() - last_progress >= std::chrono::milliseconds(100)) {
                last_progress = Clock::now();
                progress(false);
            }
            // While transfers run, poll wakes on socket activity or after 100 ms; with only
            // retries waiting it sleeps until the earliest ready_at, between 0 and 1000 ms, e.g.
            // 250 ms.
            int timeout = 100;
            if (running_.empty() && !waiting_.empty()) {
                auto next = std::min_element(waiting_.begin(), waiting_.end(), [&](std::size_t a, std::size_t b) {
                    return states_[a].ready_at < states_[b].ready_at;
                });
                auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(states_[*next].ready_at - Clock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1000));
            }
            // A finished transfer freed a place: fill it before waiting.
            if (finished) continue;
            // A zero timeout with nothing running means a retry is due now, so the loop goes
            // straight back to start_ready.
            if (!running_.empty() || timeout > 0) api.curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
        }
    }

    bool all_queues_empty() const {
        return std::all_of(hosts_.begin(), hosts_.end(), [](const auto& h) { return h.second.queue.empty(); });
    }

    void progress(bool final) {
        if (!options_.on_progress) return;
        Progress now = progress_;
        // Adds the bytes of transfers in flight, which progress_ counts only once they finish.
        for (const auto& [easy, t] : running_) now.bytes_done += t->received;
        // The last report shows every file as done, failures included.
        if (final) now.files_done = progress_.files_total;
        options_.on_progress(now);
    }

    void start_ready() {
        // Retries whose wait is over go back to the front of their host's queue.
        auto now = Clock::now();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (states_[*it].ready_at <= now) {
                std::string url = apply_mirrors(jobs_[*it].url, options_.mirrors);
                // push_front, so a retry goes before the host's jobs not yet tried.
                hosts_[host_of(url)].queue.push_front(*it);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        // Hosts take turns, so one slow host does not hold the others' files back.
        bool started = true;
        // Each pass over host_order_ starts at most one job per host and repeats until no host can
        // start one; a failed start still counts, so its host's queue keeps draining.
        while (started) {
            started = false;
            for (const auto& name : host_order_) {
                Host& host = hosts_[name];
                if (host.queue.empty() || host.running >= options_.jobs) continue;
                std::size_t job = host.queue.front();
                host.queue.pop_front();
                // A failed start has already reported its failure and takes no slot.
                if (start(job)) ++host.running;
                started = true;
            }
        }
    }

    CURL* take_easy() {
        if (!idle_.empty()) {
            CURL* easy = idle_.back();
            idle_.pop_back();
            // reset clears every option from the last transfer, the Range and callback data
            // included, before start sets them again.
            curl().curl_easy_reset(easy);
            return easy;
        }
        return curl().curl_easy_init();
    }

    bool start(std::size_t i) {
        const Curl& api = curl();
        const DownloadJob& job = jobs_[i];
        auto t = std::make_unique<Transfer>();
        t->job = i;
        t->url = apply_mirrors(job.url, options_.mirrors);
        t->sha1.emplace();
        // The limit is the expected size; without one, a document is bounded by memory_limit and a
        // file by MAX_UNSIZED_FILE.
        t->limit = job.check.size.value_or(memory_ != nullptr ? memory_limit_ : MAX_UNSIZED_FILE);
        if (memory_ != nullptr) {
            // Cleared, so an attempt after a failure starts from an empty body.
            memory_->clear();
            t->memory = memory_;
        } else {
            t->final = root_ / job.path;
            t->part = t->final;
            // A packed job downloads to name.lzma.part, leaving name.part for place to unpack
            // into.
            t->part += job.unpacked ? ".lzma.part" : ".part";
            // O_NOFOLLOW: a link planted under the part's name is not written through.
            t->fd = ::open(t->part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (t->fd < 0) {
                failed(i, t->url, errno_error("write", t->part));
                return false;
            }
            struct stat st {};
            if (::fstat(t->fd, &st) == 0 && st.st_size > 0) {
                auto have = static_cast<std::uint64_t>(st.st_size);
                // Resumes only when the part is shorter than both the limit and the expected size;
                // a part at or past either is truncated and fetched whole. E.g. expected 10000
                // with 4000 on disk asks for bytes 4000 on.
                if (have < t->limit && (!job.check.size || have < *job.check.size)) {
                    // What an earlier run left: its bytes count towards the digest, the rest is asked for.
                    std::uint64_t hashed = hash_fd(t->fd, *t->sha1, have);
                    // A short read means the part cannot be taken as a prefix: the digest restarts
                    // and the part is truncated below.
                    if (hashed == have) {
                        t->offset = have;
                        t->resumed = true;
                    } else {
                        t->sha1.emplace();
                    }
                }
                if (!t->resumed && ::ftruncate(t->fd, 0) != 0) {
                    failed(i, t->url, errno_error("write", t->part));
                    ::close(t->fd);
                    return false;
                }
            }
        }
        CURL* easy = take_easy();
        if (easy == nullptr) {
            if (t->fd >= 0) ::close(t->fd);
            failed(i, t->url, Error("failed to initialise the HTTP client"));
            return false;
        }
        t->easy = easy;
        api.curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
        api.curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_text.data());
        api.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Only http and https, for the first request and for every redirect.
        api.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        api.curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        api.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        api.curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        api.curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
        api.curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
        api.curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SECONDS);
        api.curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        api.curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        api.curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Wait for a multiplexed connection rather than open another one.
        api.curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        api.curl_easy_setopt(easy, CURLOPT_USERAGENT, USER_AGENT);
        api.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        api.curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        api.curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        api.curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
        api.curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
        std::string range;
        if (t->resumed) {
            // A plain Range header (not libcurl's resume), so a server that ignores it and sends the
            // whole file is taken up instead of failing the transfer.
            range = fmt::format("{}-", t->offset);
            api.curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        }
        // A handle the multi refused goes back to idle_ for reuse.
        if (api.curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            if (t->fd >= 0) ::close(t->fd);
            idle_.push_back(easy);
            failed(i, t->url, Error("failed to initialise the HTTP client"));
            return false;
        }
        // running_ owns the Transfer; the callbacks hold its raw pointer, which stays valid
        // because the object behind the unique_ptr does not move when the map rehashes.
        running_.emplace(easy, std::move(t));
        return true;
    }

    void finish(CURL* easy, CURLcode rc) {
        const Curl& api = curl();
        // The handle returns to idle_ whether or not a transfer is found for it.
        auto node = running_.extract(easy);
        api.curl_multi_remove_handle(multi_, easy);
        idle_.push_back(easy);
        if (node.empty()) return;
        std::unique_ptr<Transfer> t = std::move(node.mapped());
        const std::size_t i = t->job;
        // Frees a slot on the same mirrored host the job was queued under.
        --hosts_[host_of(t->url)].running;
        Outcome outcome = judge(*t, rc);
        // Closed before place reads, unpacks or renames the part.
        if (t->fd >= 0) ::close(t->fd);
        if (outcome.ok) outcome = place(*t);
        // Bytes count in the report even for failed attempts; progress takes them back below when
        // the job will run again.
        progress_.bytes_done += t->received;
        report_.bytes += t->received;
        if (outcome.ok) {
            ++report_.downloaded;
            ++progress_.files_done;
            return;
        }
        JobState& state = states_[i];
        // A mismatch deletes the part, so the next attempt starts from nothing, and goes straight
        // to the front of its host's queue; once MISMATCH_RETRIES is spent it falls through to
        // failure. Other failures keep the part for resuming.
        if (outcome.mismatch) {
            std::error_code ec;
            fs::remove(t->part, ec);
            if (state.mismatches < MISMATCH_RETRIES) {
                ++state.mismatches;
                progress_.bytes_done -= t->received;
                hosts_[host_of(t->url)].queue.push_front(i);
                return;
            }
        } else if (outcome.retry && state.transient_failures < TRANSIENT_RETRIES) {
            ++state.transient_failures;
            auto wait = outcome.wait.value_or(backoff(state.transient_failures));
            state.ready_at = Clock::now() + wait;
            progress_.bytes_done -= t->received;
            waiting_.push_back(i);
            return;
        }
        ++progress_.files_done;
        failed(i, t->url, std::move(*outcome.error));
    }

    // retry_base doubled per attempt with a jitter of 0.8 to 1.2: base 500 ms gives about 500,
    // 1000 and 2000 ms for attempts 1 to 3.
    std::chrono::milliseconds backoff(int attempt) {
        double base = static_cast<double>(options_.retry_base.count()) * static_cast<double>(1 << (attempt - 1));
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        return std::chrono::milliseconds(static_cast<std::int64_t>(base * jitter(random_)));
    }

    Outcome judge(Transfer& t, CURLcode rc) {
        const Curl& api = curl();
        Outcome out;
        // A callback's own refusal comes first, as libcurl's code would then only say the write
        // was aborted.
        if (t.write_errno != 0) {
            errno = t.write_errno;
            out.error = errno_error("write", t.part);
            return out;
        }
        // Too large counts as a mismatch, so the part is discarded before any retry.
        if (t.too_large) {
            out.mismatch = true;
            out.error = Error(ErrorKind::TooLarge, fmt::format("download larger than {} bytes", t.limit));
            return out;
        }
        long status = t.status;
        // status stays 0 when no final headers arrived, e.g. a transfer cut off early; libcurl's
        // code is asked then.
        if (status == 0) api.curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // A completed transfer must end in 200 or 206; any other completed status, or any status
        // from 400, fails here.
        if (status >= 400 || (rc == CURLE_OK && status != 200 && status != 206)) {
            out.error = platform::http::status_error(status, t.url);
            // 416 on a resumed request means the part has no continuation on the server.
            if (status == 416 && t.resumed) {
                out.mismatch = true;  // the part is no prefix of the file: start over
            } else if (status >= 500 || status == 408) {
                out.retry = true;
            } else if (status == 429) {
                curl_off_t after = -1;
                api.curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &after);
                // A Retry-After beyond MAX_RETRY_AFTER_SECONDS fails the job with the wait
                // attached; otherwise its value, when given, replaces backoff.
                if (after > MAX_RETRY_AFTER_SECONDS) {
                    out.error = std::move(*out.error).context(fmt::format("asked to wait {} s", after));
                } else {
                    out.retry = true;
                    if (after >= 0) out.wait = std::chrono::seconds(after);
                }
            }
            return out;
        }
        if (rc != CURLE_OK) {
            std::string detail =
                t.error_text[0] != '\0' ? std::string(t.error_text.data()) : api.curl_easy_strerror(rc);
            out.error = Error(platform::http::curl_error_kind(rc), detail);
            out.retry = transient_code(rc);
            return out;
        }
        out.ok = true;
        return out;
    }

    // Checks the bytes and moves them into place.
    Outcome place(Transfer& t) {
        const DownloadJob& job = jobs_[t.job];
        Outcome out;
        // total includes resumed bytes, like the digest, which covers the part from byte 0.
        const std::uint64_t total = t.offset + t.received;
        std::string got = platform::to_hex(t.sha1->finish());
        // Both checks here are on the bytes as fetched; for a packed job unpack_lzma checks the
        // unpacked ones.
        if (job.check.size && total != *job.check.size) {
            out.mismatch = true;
            out.error = Error(ErrorKind::Malformed,
                              fmt::format("size mismatch: expected {} bytes, got {}", *job.check.size, total));
            return out;
        }
        if (!job.check.sha1.empty() && got != job.check.sha1) {
            out.mismatch = true;
            out.error =
                Error(ErrorKind::Malformed, fmt::format("SHA-1 mismatch: expected {}, got {}", job.check.sha1, got));
            return out;
        }
        // A document is done once checked; nothing is moved.
        if (t.memory != nullptr) {
            out.ok = true;
            return out;
        }
        fs::path ready = t.part;
        std::string sha1 = got;
        // Unpacks to name.part beside the target and removes the packed part either way; a failed
        // unpack counts as a mismatch, so the download is tried once more.
        if (job.unpacked) {
            fs::path unpacked = t.final;
            unpacked += ".part";
            auto done = unpack_lzma(t.part, unpacked, *job.unpacked);
            std::error_code ec;
            fs::remove(t.part, ec);
            if (!done) {
                fs::remove(unpacked, ec);
                out.mismatch = true;
                out.error = std::move(done.error());
                return out;
            }
            ready = unpacked;
            // The record keeps the unpacked digest, the one look compares against.
            sha1 = job.unpacked->sha1;
        }
        // rename replaces the target in one step, so the path holds either the old file or the
        // checked one.
        if (::chmod(ready.c_str(), job.executable ? 0755 : 0644) != 0 ||
            ::rename(ready.c_str(), t.final.c_str()) != 0) {
            out.error = errno_error("write", t.final);
            return out;
        }
        struct stat st {};
        // The record takes size and mtime after the rename; if lstat fails the file is left
        // unrecorded.
        if (::lstat(t.final.c_str(), &st) == 0) {
            record_.put(job.path, static_cast<std::uint64_t>(st.st_size), mtime_ns(st), sha1);
        }
        out.ok = true;
        return out;
    }

    // The URL is redacted before it reaches the report.
    void failed(std::size_t i, const std::string& url, Error reason) {
        report_.failures.push_back(DownloadFailure{jobs_[i].path, platform::http::redact_url(url), std::move(reason)});
    }

    // A reference: the caller's path must outlive the Run.
    const fs::path& root_;
    const std::string prefix_;  // the root and a slash, for paths made per file
    FileRecord& record_;
    const EngineOptions& options_;
    std::vector<DownloadJob>& jobs_;
    // Directories checked or created during this run.
    SafeDirectories tree_;
    std::vector<JobState> states_;
    std::minstd_rand random_;
    DownloadReport report_;
    Progress progress_;
    CURLM* multi_ = nullptr;
    std::string* memory_ = nullptr;
    std::uint64_t memory_limit_ = 0;
    // hosts_[...] in start_ready and finish find the entry plan made under the same host text.
    std::map<std::string, Host> hosts_;
    std::vector<std::string> host_order_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
    // Job indexes waiting for ready_at; a job is in here, in a queue or in running_, never in two
    // at once.
    std::vector<std::size_t> waiting_;
    std::vector<CURL*> idle_;
};

bool is_http_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace

SafeDirectories::SafeDirectories(fs::path root) : root_(std::move(root)) {}

Status SafeDirectories::prepare(const std::string& path) {
    // Files mostly share their directory with the one before.
    const auto last = path.rfind('/');
    // A path with no slash needs no directory.
    if (last == std::string::npos) return {};
    // Fast path: the whole parent was seen before, e.g. a/b/c after a/b/d.
    if (known_.contains(std::string_view(path).substr(0, last))) return {};
    std::string_view rest = path;
    std::string relative;
    // Walks each prefix in turn, a then a/b, stopping before the last component, the file itself.
    while (true) {
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return {};
        if (!relative.empty()) relative += '/';
        relative += rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (known_.contains(relative)) continue;
        fs::path at = root_ / relative;
        struct stat st {};
        // Created only when missing; EEXIST covers one made between lstat and mkdir, and the
        // second lstat checks what is there now.
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(errno_error("create directory", at));
            if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
                return std::unexpected(errno_error("create directory", at));
            }
            if (::lstat(at.c_str(), &st) != 0) return std::unexpected(errno_error("create directory", at));
        }
        // Each component is checked with lstat, so a link anywhere on the way is refused rather
        // than followed.
        if (S_ISLNK(st.st_mode)) return fail(ErrorKind::Usage, "refusing the symbolic link {}", at.string());
        if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Io, "{} is not a directory", at.string());
        // Only checked directories enter known_.
        known_.insert(relative);
    }
}

Result<std::vector<Mirror>> parse_mirrors(std::string_view text) {
    std::vector<Mirror> mirrors;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos || !is_http_url(item.substr(0, eq)) || !is_http_url(item.substr(eq + 1))) {
            return fail(ErrorKind::Usage, "bad mirror {} (expected FROM=TO, both http(s) URL prefixes)", item);
        }
        mirrors.push_back(Mirror{std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    }
    return mirrors;
}

std::string apply_mirrors(std::string_view url, const std::vector<Mirror>& mirrors) {
    for (const auto& mirror : mirrors) {
        if (url.starts_with(mirror.from)) return mirror.to + std::string(url.substr(mirror.from.size()));
    }
    return std::string(url);
}

Downloader::Downloader(std::filesystem::path root, FileRecord& record, EngineOptions options)
    : root_(std::move(root)), record_(record), options_(std::move(options)) {
    // jobs caps transfers per host; at 0 none could ever start.
    if (options_.jobs == 0) options_.jobs = 1;
}

DownloadReport Downloader::run(std::vector<DownloadJob> jobs) {
    DownloadReport report;
    // More than MAX_FILES jobs fails the whole run with one failure that names no file.
    if (jobs.size() > MAX_FILES) {
        report.failures.push_back(
            DownloadFailure{"", "", Error(ErrorKind::TooLarge, fmt::format("more than {} files", MAX_FILES))});
        return report;
    }
    // Expected digests are lowered once here, so Run compares lower-case text throughout.
    for (auto& job : jobs) {
        job.check.sha1 = lower_hex(job.check.sha1);
        if (job.unpacked) job.unpacked->sha1 = lower_hex(job.unpacked->sha1);
    }
    Run run(root_, record_, options_, jobs);
    return run.go();
}

// One job with no path, fetched into memory and bounded by check's size or else max_size; the
// first failure becomes the error.
Result<std::string> Downloader::fetch(std::string_view url, std::uint64_t max_size, const FileCheck& check) {
    std::vector<DownloadJob> jobs{DownloadJob{std::string(url), "", check, std::nullopt, false}};
    jobs[0].check.sha1 = lower_hex(check.sha1);
    std::string body;
    Run run(root_, record_, options_, jobs);
    DownloadReport report = run.go(&body, max_size);
    if (!report.failures.empty()) {
        return fail(Error(fmt::format("download {}", report.failures[0].url), std::move(report.failures[0].reason)));
    }
    return body;
}

// Checks one file against check without downloading; the record is updated as in a full run, but
// no directories are prepared.
bool Downloader::in_place(const std::string& path, const FileCheck& check) {
    std::vector<DownloadJob> jobs{DownloadJob{"", path, check, std::nullopt, false}};
    jobs[0].check.sha1 = lower_hex(check.sha1);
    Run run(root_, record_, options_, jobs);
    return run.in_place(jobs[0]);
}

}  // namespace quill::install
