#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quill::platform {

// Whole-file read. The error is the operating system's message (callers add "read {}").
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` atomically: the bytes go to a temporary file in the same directory, are
// flushed, and the file is renamed over `path`. A crash leaves the old file or the new one,
// never a truncated one. The new file gets `mode` less the umask; it is owner-only until then,
// so a secret is never readable by others, not even for a moment. The error is the operating
// system's message.
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         unsigned mode = 0644);
Status write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

}  // namespace quill::platform
