#pragma once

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

// Replaces the first occurrence of `from` in the file's bytes with `to` (same length); used to
// damage stored entry data behind the archive's back.
void patch_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to);

}  // namespace quill::test
