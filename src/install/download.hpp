#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "install/file_record.hpp"
#include "platform/error.hpp"

namespace quill::install {

// A URL prefix rewrite: a URL starting with `from` is fetched from `to` + the rest.
struct Mirror {
    std::string from;
    std::string to;
};
// "FROM=TO,FROM=TO"; each side an http(s) URL prefix. Empty text, no mirrors.
Result<std::vector<Mirror>> parse_mirrors(std::string_view text);
// The URL after the first mirror whose prefix it starts with (or as it is).
std::string apply_mirrors(std::string_view url, const std::vector<Mirror>& mirrors);

// Directories on the way to a file must be real directories inside the root: a symbolic link
// planted there could send a download anywhere. Each directory is looked at (or made) once.
class SafeDirectories {
public:
    explicit SafeDirectories(std::filesystem::path root);
    // Makes the directories of relative `path` (all but its last component) that are missing;
    // fails on a link or a file on the way.
    Status prepare(const std::string& path);

private:
    // Looked up by a view of the file's path, without making a string per file.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::filesystem::path root_;
    std::unordered_set<std::string, Hash, std::equal_to<>> known_;
};

// What a finished file must be.
struct FileCheck {
    std::string sha1;  // lower-case hex; empty when the document gives none
    std::optional<std::uint64_t> size;
};

// One file to put in place under the engine's root.
struct DownloadJob {
    std::string url;
    std::string path;  // relative to the root, '/'-separated, already checked safe
    FileCheck check;   // of the bytes the URL sends
    // The URL sends an LZMA-alone stream of the file: `check` holds for the stream, this for
    // the file it unpacks to.
    std::optional<FileCheck> unpacked;
    bool executable = false;
};

struct DownloadFailure {
    std::string path;
    std::string url;  // as fetched (after mirrors), without credentials
    Error reason;
};

struct DownloadReport {
    std::size_t downloaded = 0;
    std::size_t reused = 0;
    std::uint64_t bytes = 0;  // received over the network
    std::vector<DownloadFailure> failures;
};

struct Progress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uint64_t bytes_done = 0;   // of the files to fetch (reused ones not counted)
    std::uint64_t bytes_total = 0;  // declared sizes of the files to fetch
};

struct EngineOptions {
    // Transfers at once per host.
    unsigned jobs = 32;
    // Hash every file already there instead of trusting the record.
    bool verify = false;
    std::vector<Mirror> mirrors;
    // Called at most ten times a second while transfers run, and once at the end.
    std::function<void(const Progress&)> on_progress;
    // Waits before retries: base × 2^attempt, ±20 %.
    std::chrono::milliseconds retry_base{500};
};

// At most this many files in one run.
inline constexpr std::size_t MAX_FILES = 100'000;
// A file whose document gives no size may still not grow past this.
inline constexpr std::uint64_t MAX_UNSIZED_FILE = std::uint64_t{512} << 20;

// The download engine: one thread on libcurl's multi interface, several transfers per host
// (multiplexed over HTTP/2 where the server offers it), largest files first. Each file streams
// into NAME.part with its SHA-1 computed as it arrives and is renamed into place only once its
// size and digest match; a part left by an interrupted run is resumed with a Range request.
// Transient failures are retried (three times, waiting longer each time); a file whose bytes do
// not match is fetched once more from scratch; every failure is reported, none stops the others.
class Downloader {
public:
    Downloader(std::filesystem::path root, FileRecord& record, EngineOptions options);

    // Puts every job's file in place (those already there and verified are kept as they are).
    DownloadReport run(std::vector<DownloadJob> jobs);

    // A document into memory, with the same mirrors and retries; at most `max_size` bytes and,
    // when `check` says so, of that size and digest.
    Result<std::string> fetch(std::string_view url, std::uint64_t max_size, const FileCheck& check = {});

    // Whether `path` holds the file `check` describes, by the record or else by hashing it
    // (always by hashing under `verify`); a match is recorded.
    bool in_place(const std::string& path, const FileCheck& check);

private:
    std::filesystem::path root_;
    FileRecord& record_;
    EngineOptions options_;
};

}  // namespace quill::install
