#include "platform/zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace quill::platform::zip {

namespace {

// Upper half of code page 437; the lower half is ASCII.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint32_t SAYS_ZIP64 = 0xFFFFFFFF;
constexpr std::size_t CHUNK = 65536;

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::uint16_t FLAG_ENCRYPTED = 1;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 8;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// The directory fields of one entry, with ZIP64 values in place of the 32-bit markers.
struct Header {
    std::string_view raw;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t local_offset = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
};

// Reads the central header at `at` of `directory`; nullopt when it is not one or runs past
// the directory's end.
std::optional<Header> parse_header(std::string_view directory, std::size_t at) {
    if (at > directory.size() || directory.size() - at < CENTRAL_SIZE) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(directory.data()) + at;
    if (u32(p) != CENTRAL_SIGNATURE) return std::nullopt;
    std::size_t name_length = u16(p + 28);
    std::size_t extra_length = u16(p + 30);
    std::size_t comment_length = u16(p + 32);
    if (directory.size() - at - CENTRAL_SIZE < name_length + extra_length + comment_length) return std::nullopt;
    Header h;
    h.raw = directory.substr(at + CENTRAL_SIZE, name_length);
    h.flags = u16(p + 8);
    h.method = u16(p + 10);
    h.crc = u32(p + 16);
    h.compressed_size = u32(p + 20);
    h.uncompressed_size = u32(p + 24);
    h.local_offset = u32(p + 42);
    if (h.compressed_size == SAYS_ZIP64 || h.uncompressed_size == SAYS_ZIP64 || h.local_offset == SAYS_ZIP64) {
        // The ZIP64 extra field holds, in this order, the values whose 32-bit field says so.
        const unsigned char* extra = p + CENTRAL_SIZE + name_length;
        const unsigned char* end = extra + extra_length;
        while (end - extra >= 4) {
            std::uint16_t id = u16(extra);
            std::size_t length = u16(extra + 2);
            extra += 4;
            if (static_cast<std::size_t>(end - extra) < length) return std::nullopt;
            if (id == 1) {
                const unsigned char* field = extra;
                for (std::uint64_t* value : {&h.uncompressed_size, &h.compressed_size, &h.local_offset}) {
                    if (*value != SAYS_ZIP64) continue;
                    if (extra + length - field < 8) return std::nullopt;
                    *value = u64(field);
                    field += 8;
                }
                break;
            }
            extra += length;
        }
    }
    return h;
}

std::unexpected<Error> os_error(int err) { return fail(std::strerror(err)); }

}  // namespace

std::string decode_name(std::string_view raw) {
    if (is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size() * 2);
    for (char ch : raw) {
        auto c = static_cast<unsigned char>(ch);
        append_utf8(out, c < 0x80 ? char32_t{c} : char32_t{CP437_HIGH[c - 0x80]});
    }
    return out;
}

bool is_directory_name(std::string_view raw) { return raw.ends_with('/') || raw.ends_with('\\'); }

struct Archive::State {
    Budget budget;
    std::uint64_t inflated = 0;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t shift = 0;  // bytes in front of the archive proper (a launcher stub)
    std::size_t declared = 0;
    // The central directory as stored; entries point into it. It is mapped from the file, so
    // its pages come straight from the page cache instead of being copied into fresh memory
    // (for a client jar that is over a MiB, about a third of the pages a run would touch);
    // where the file cannot be mapped it is read into `copy`.
    const char* directory = nullptr;
    std::size_t directory_size = 0;
    void* mapping = nullptr;
    std::size_t mapping_size = 0;
    std::unique_ptr<char[]> copy;
    // Per readable entry: its header's offset in `directory`, and the index of its decoded
    // name in `decoded` (NOT_DECODED when the raw name is UTF-8 and serves as is).
    static constexpr std::uint32_t NOT_DECODED = 0xFFFFFFFF;
    struct Slot {
        std::uint32_t header = 0;
        std::uint32_t decoded = NOT_DECODED;
    };
    std::vector<Slot> slots;
    std::vector<std::string> decoded;
    // Set when the directory scan stopped early: entries from index `slots.size()` on fail.
    std::optional<Error> scan_error;

    // Inflating: one stream and its buffers, reused from entry to entry.
    std::unique_ptr<unsigned char[]> buffers;  // CHUNK of input, then CHUNK of output
    z_stream inflater{};
    bool inflater_ready = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (inflater_ready) inflateEnd(&inflater);
        if (mapping != nullptr) ::munmap(mapping, mapping_size);
        if (fd >= 0) ::close(fd);
    }

    std::string_view directory_view() const { return {directory, directory_size}; }

    // Makes `directory` the `n` bytes at `at`, which fstat showed to lie within the file; the
    // error number when they cannot be read.
    std::optional<int> load_directory(std::uint64_t at, std::size_t n) {
        directory_size = n;
        if (n == 0) return std::nullopt;
        const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t start = at - at % page;
        mapping_size = static_cast<std::size_t>(at - start) + n;
        void* mapped =
            ::mmap(nullptr, mapping_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(start));
        if (mapped != MAP_FAILED) {
            mapping = mapped;
            directory = static_cast<const char*>(mapped) + (at - start);
            return std::nullopt;
        }
        copy.reset(new char[n]);
        auto got = read_at(at, copy.get(), n);
        if (!got) return got.error();
        if (*got != n) return EIO;
        directory = copy.get();
        return std::nullopt;
    }

    // Reads up to `n` bytes at `at`, retrying interruptions and short reads; the count read
    // (short only at the end of the file), or the error number.
    std::expected<std::size_t, int> read_at(std::uint64_t at, void* out, std::size_t n) const {
        std::size_t done = 0;
        auto* bytes = static_cast<unsigned char*>(out);
        while (done < n && at + done < size) {
            ssize_t got = ::pread(fd, bytes + done, n - done, static_cast<off_t>(at + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

    Header header(std::size_t index) const { return *parse_header(directory_view(), slots[index].header); }
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::expected<Archive, OpenError> Archive::open(const std::filesystem::path& path, Budget budget) {
    auto file_error = [](int err) { return std::unexpected(OpenError{OpenStage::file, os_error(err).error()}); };
    auto zip_error = [](std::string message) {
        return std::unexpected(OpenError{OpenStage::archive, Error(std::move(message))});
    };
    auto not_zip = [&] { return zip_error("not a zip archive"); };

    auto state = std::make_unique<State>();
    State& s = *state;
    s.budget = budget;
    s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) return file_error(errno);
    struct stat st {};
    if (::fstat(s.fd, &st) != 0) return file_error(errno);
    if (S_ISDIR(st.st_mode)) return file_error(EISDIR);
    s.size = static_cast<std::uint64_t>(st.st_size);
    if (s.size < END_SIZE) return not_zip();

    // The end record sits in the last 22 bytes unless a comment follows it: look there first,
    // then through the longest comment there can be. The ZIP64 locator comes just before it.
    std::vector<unsigned char> tail;
    std::uint64_t tail_start = 0;
    std::optional<std::size_t> end_at;  // in `tail`
    for (std::uint64_t want :
         {std::uint64_t{END_SIZE + ZIP64_LOCATOR_SIZE}, std::uint64_t{END_SIZE + ZIP64_LOCATOR_SIZE + MAX_COMMENT}}) {
        std::size_t n = static_cast<std::size_t>(std::min(want, s.size));
        tail_start = s.size - n;
        tail.resize(n);
        auto got = s.read_at(tail_start, tail.data(), n);
        if (!got) return file_error(got.error());
        if (*got != n) return not_zip();
        for (std::size_t at = n - END_SIZE + 1; at-- > 0;) {
            if (u32(&tail[at]) == END_SIGNATURE) {
                end_at = at;
                break;
            }
        }
        if (end_at || n == s.size) break;
    }
    if (!end_at) return not_zip();
    const unsigned char* end = &tail[*end_at];
    std::uint64_t end_pos = tail_start + *end_at;
    std::uint64_t entries_here = u16(end + 8);
    std::uint64_t entries = u16(end + 10);
    std::uint64_t directory_size = u32(end + 12);
    std::uint64_t directory_offset = u32(end + 16);
    bool disks = u16(end + 4) != 0 || u16(end + 6) != 0;

    if (*end_at >= ZIP64_LOCATOR_SIZE && u32(end - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_SIGNATURE) {
        std::uint64_t record_pos = u64(end - ZIP64_LOCATOR_SIZE + 8);
        std::array<unsigned char, ZIP64_END_SIZE> record{};
        if (record_pos > end_pos || end_pos - record_pos < ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE) return not_zip();
        auto got = s.read_at(record_pos, record.data(), record.size());
        if (!got) return file_error(got.error());
        if (*got != record.size() || u32(record.data()) != ZIP64_END_SIGNATURE) return not_zip();
        disks = disks || u32(record.data() + 16) != 0 || u32(record.data() + 20) != 0;
        entries_here = u64(record.data() + 24);
        entries = u64(record.data() + 32);
        directory_size = u64(record.data() + 40);
        directory_offset = u64(record.data() + 48);
        end_pos = record_pos;
    }
    // One disk only, and the directory ends where the end records begin: anything in front
    // of it all shifts every offset the archive gives.
    if (disks || entries_here != entries || directory_offset > end_pos || directory_size > end_pos - directory_offset) {
        return not_zip();
    }
    if (directory_size > std::numeric_limits<std::uint32_t>::max()) return zip_error("zip directory larger than 4 GiB");
    s.shift = end_pos - directory_offset - directory_size;
    s.declared = static_cast<std::size_t>(entries);

    if (auto err = s.load_directory(s.shift + directory_offset, static_cast<std::size_t>(directory_size))) {
        return file_error(*err);
    }

    // Each header takes at least 46 bytes: a lying entry count must not drive an allocation.
    s.slots.reserve(std::min<std::uint64_t>(entries, directory_size / CENTRAL_SIZE));
    std::string_view directory = s.directory_view();
    std::size_t at = 0;
    while (s.slots.size() < s.declared) {
        auto h = parse_header(directory, at);
        if (!h) {
            s.scan_error = Error(fmt::format("bad zip entry header at index {}", s.slots.size()));
            break;
        }
        State::Slot slot{static_cast<std::uint32_t>(at), State::NOT_DECODED};
        if (!is_valid_utf8(h->raw)) {
            slot.decoded = static_cast<std::uint32_t>(s.decoded.size());
            s.decoded.push_back(decode_name(h->raw));
        }
        s.slots.push_back(slot);
        const auto* p = reinterpret_cast<const unsigned char*>(directory.data()) + at;
        at += CENTRAL_SIZE + u16(p + 28) + u16(p + 30) + u16(p + 32);
    }
    return Archive(std::move(state));
}

std::size_t Archive::size() const { return state_->declared; }

Result<Entry> Archive::entry(std::size_t index) const {
    const State& s = *state_;
    if (index >= s.slots.size()) {
        if (s.scan_error && index < s.declared) return fail(*s.scan_error);
        return fail("no zip entry at index {}", index);
    }
    Header h = s.header(index);
    Entry e;
    e.raw = h.raw;
    std::uint32_t decoded = s.slots[index].decoded;
    e.name = decoded == State::NOT_DECODED ? h.raw : std::string_view(s.decoded[decoded]);
    e.uncompressed_size = h.uncompressed_size;
    e.compressed_size = h.compressed_size;
    return e;
}

std::uint64_t Archive::inflated() const { return state_->inflated; }

Status Archive::stream(std::size_t index, const Sink& sink) {
    const Entry e = QUILL_TRY(entry(index));
    State& s = *state_;
    const Header h = s.header(index);
    const Budget& budget = s.budget;
    // A compressed size past the end of the file is a lie that must not widen the ratio allowance.
    std::uint64_t compressed = std::min(e.compressed_size, s.size);
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t ratio_cap = std::max(RATIO_FREE_BYTES, compressed > MAX / MAX_RATIO ? MAX : compressed * MAX_RATIO);
    // Each limit is checked on the declared size first, then on the bytes as they come.
    auto over_budget = [&](std::uint64_t bytes) -> std::optional<Error> {
        if (bytes > budget.entry)
            return Error(fmt::format("entry {} is larger than {}", e.name, size_text(budget.entry)));
        if (bytes > ratio_cap) {
            return Error(fmt::format("entry {} inflates more than {} times its compressed size", e.name, MAX_RATIO));
        }
        if (bytes > budget.total - std::min(budget.total, s.inflated)) {
            return Error(fmt::format("archive inflates past {} at entry {}", size_text(budget.total), e.name));
        }
        return std::nullopt;
    };
    if (auto over = over_budget(e.uncompressed_size)) return fail(std::move(*over));

    // The local header must agree with the directory on what the data is.
    std::array<unsigned char, LOCAL_SIZE> local{};
    if (h.local_offset > MAX - s.shift) return fail("cannot open entry {}", e.name);
    std::uint64_t local_pos = s.shift + h.local_offset;
    auto got = s.read_at(local_pos, local.data(), local.size());
    if (!got) return os_error(got.error());
    // A local size that says ZIP64 defers to the directory's.
    auto agrees = [](std::uint32_t local_value, std::uint64_t central) {
        return local_value == SAYS_ZIP64 || local_value == central;
    };
    bool coherent = *got == local.size() && u32(local.data()) == LOCAL_SIGNATURE && u16(local.data() + 8) == h.method &&
                    u16(local.data() + 26) == h.raw.size() && (h.method == STORED || h.method == DEFLATED) &&
                    (h.flags & FLAG_ENCRYPTED) == 0;
    if (coherent && (h.flags & FLAG_DATA_DESCRIPTOR) == 0) {
        coherent = u32(local.data() + 14) == h.crc && agrees(u32(local.data() + 18), h.compressed_size) &&
                   agrees(u32(local.data() + 22), h.uncompressed_size);
    }
    if (!coherent) return fail("cannot open entry {}", e.name);
    std::uint64_t data_pos = local_pos + LOCAL_SIZE + u16(local.data() + 26) + u16(local.data() + 28);
    if (data_pos > s.size || h.compressed_size > s.size - data_pos) return fail("damaged data in {}", e.name);

    if (!s.buffers) s.buffers.reset(new unsigned char[2 * CHUNK]);
    unsigned char* input = s.buffers.get();
    unsigned char* output = input + CHUNK;
    z_stream& z = s.inflater;
    if (h.method == DEFLATED) {
        int rc = s.inflater_ready ? inflateReset(&z) : inflateInit2(&z, -MAX_WBITS);
        if (rc != Z_OK) return fail("cannot open entry {}", e.name);
        s.inflater_ready = true;
    }

    std::uint64_t unread = h.compressed_size;
    std::uint64_t read_pos = data_pos;
    std::uint64_t done = 0;
    uLong crc = crc32(0, nullptr, 0);
    // Fills `input` from the entry's data; the bytes read, or the system's error.
    auto fill = [&]() -> std::expected<std::size_t, int> {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(unread, CHUNK));
        auto read = s.read_at(read_pos, input, n);
        if (!read) return read;
        read_pos += *read;
        unread -= *read;
        return read;
    };
    // One piece of content: counted, checked, summed and handed over.
    auto deliver = [&](const unsigned char* bytes, std::size_t n) -> std::optional<Error> {
        done += n;
        if (auto over = over_budget(done)) return over;
        if (done > e.uncompressed_size) {
            return Error(
                fmt::format("size mismatch in {}: expected {} bytes, found more", e.name, e.uncompressed_size));
        }
        crc = crc32(crc, bytes, static_cast<uInt>(n));
        if (auto taken = sink(std::string_view(reinterpret_cast<const char*>(bytes), n)); !taken) return taken.error();
        return std::nullopt;
    };
    auto stop = [&](Error error) -> Status {
        s.inflated += done;
        return fail(std::move(error));
    };

    if (h.method == STORED) {
        while (unread > 0) {
            auto n = fill();
            if (!n) return stop(Error(std::strerror(n.error())));
            if (*n == 0) return stop(Error(fmt::format("damaged data in {}", e.name)));
            if (auto error = deliver(input, *n)) return stop(std::move(*error));
        }
    } else {
        z.avail_in = 0;
        for (;;) {
            if (z.avail_in == 0 && unread > 0) {
                auto n = fill();
                if (!n) return stop(Error(std::strerror(n.error())));
                if (*n == 0) return stop(Error(fmt::format("damaged data in {}", e.name)));
                z.next_in = input;
                z.avail_in = static_cast<uInt>(*n);
            }
            z.next_out = output;
            z.avail_out = static_cast<uInt>(CHUNK);
            int rc = inflate(&z, Z_NO_FLUSH);
            std::size_t produced = CHUNK - z.avail_out;
            if (produced > 0) {
                if (auto error = deliver(output, produced)) return stop(std::move(*error));
            }
            if (rc == Z_STREAM_END) break;
            // Out of data before the stream's end, or data that is not deflate.
            bool starved = rc == Z_BUF_ERROR && z.avail_in == 0 && unread == 0;
            if (starved || (rc != Z_OK && rc != Z_BUF_ERROR))
                return stop(Error(fmt::format("damaged data in {}", e.name)));
        }
    }
    s.inflated += done;
    if (done != e.uncompressed_size) {
        return fail("size mismatch in {}: expected {} bytes, found {}", e.name, e.uncompressed_size, done);
    }
    if (crc != h.crc) return fail("CRC-32 mismatch in {}", e.name);
    return {};
}

Result<std::string> Archive::read(std::size_t index) {
    auto found = QUILL_TRY(entry(index));
    std::string out;
    // The declared size is within the budget once stream() accepts it; reserving it saves the
    // copies (and fresh pages) of growing, and the bytes counted while inflating never pass it.
    bool reserved = false;
    QUILL_TRY(stream(index, [&](std::string_view piece) -> Status {
        if (!reserved) {
            out.reserve(static_cast<std::size_t>(found.uncompressed_size));
            reserved = true;
        }
        out.append(piece);
        return {};
    }));
    return out;
}

Result<std::string> Archive::read_text(std::size_t index) {
    auto bytes = QUILL_TRY(read(index));
    if (!is_valid_utf8(bytes)) return fail("entry {} is not valid UTF-8", entry(index)->name);
    return bytes;
}

}  // namespace quill::platform::zip
