#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

struct ZipEntrySpec {
    std::string name;  // raw name bytes, written as given
    std::string data;
    bool deflate = true;
};

// Writes a ZIP archive with the entries in the given order.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries);

// An entry that inflates to `size` bytes of `fill`.
struct BombEntrySpec {
    std::string name;
    std::uint64_t size = 0;
    char fill = ' ';
};

// Writes a ZIP archive of deflated entries built from one repeated deflate segment, so that a
// GiB of content takes about a MiB on disk and milliseconds to write. With `shared_stream`,
// every directory record points at the first entry's local header and data (the names must
// then all have the first one's length, and the sizes its size).
void write_bomb_zip(const std::filesystem::path& path, const std::vector<BombEntrySpec>& entries,
                    bool shared_stream = false);

// Replaces the first occurrence of `from` in the file's bytes with `to` (same length); used to
// damage stored entry data behind the archive's back.
void patch_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to);

}  // namespace quill::test
