#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quill::platform {

inline constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// "4 MiB" for whole mebibytes, "{} bytes" otherwise: how size limits read in messages.
std::string size_text(std::uint64_t bytes);

// Whole-file read. The error is the operating system's message (callers add "read {}").
Result<std::string> read_file(const std::filesystem::path& path);
// As above, but a file over `max_size` bytes fails with "larger than {}" (checked on its size
// first and again while reading, so a file that grows meanwhile is caught as well).
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size);

// Replaces `path` atomically: the bytes go to a temporary file in the same directory, are
// flushed, and the file is renamed over `path`. A crash leaves the old file or the new one,
// never a truncated one. The new file gets `mode` less the umask; it is owner-only until then,
// so a secret is never readable by others, not even for a moment. The error is the operating
// system's message.
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode = 0644);
Status write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

// A file named by the user for a command's output (`--out`), written the way "create or
// truncate" means to a user:
// - "-" is standard output;
// - a symlink is followed to its final target, and that target is written (the link stays);
// - a regular file, or a name that does not exist yet, is replaced atomically as above;
// - anything else that exists (a FIFO, a terminal, /dev/stdout, /dev/null) is written in place.
// The bytes are held in a temporary file until commit(), so a failed or abandoned output leaves
// the destination untouched, even a FIFO or standard output. Errors are the operating system's
// message.
class OutputFile {
public:
    static Result<OutputFile> open(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();  // an uncommitted output is discarded

    Status write(std::span<const std::uint8_t> bytes);
    // Publishes what was written: renames it over a regular destination or copies it into a
    // special one. Once only.
    Status commit();

    // True when the destination is this process's standard output ("-", /dev/stdout, or the
    // file or pipe standard output is connected to), where nothing else should be printed.
    bool is_standard_output() const { return standard_output_; }

private:
    OutputFile() = default;

    int fd_ = -1;                        // the temporary file
    std::filesystem::path temp_;         // its name when it sits beside a regular destination
    std::filesystem::path destination_;  // the final target; empty for "-"
    bool in_place_ = false;              // copy into the destination instead of renaming
    bool standard_output_ = false;
};

// OutputFile::open, write and commit in one call.
Status write_output(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Status write_output(const std::filesystem::path& path, std::string_view text);

}  // namespace quill::platform
