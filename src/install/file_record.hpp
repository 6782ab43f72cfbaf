#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"

namespace quill::install {

// The files quill verified before, by path relative to the game directory, with the size and
// modification time they had then: a file that still has both is trusted without hashing it
// again. Kept as a small text file in the game directory.
class FileRecord {
public:
    static constexpr std::string_view FILE_NAME = ".quill-verified";

    // The record of `game_dir`; a missing or unreadable record is an empty one (files are then
    // hashed once more, nothing is lost).
    static FileRecord load(const std::filesystem::path& game_dir);

    // True when the record holds `path` with this size, modification time and digest.
    bool trusts(const std::string& path, std::uint64_t size, std::int64_t mtime_ns, std::string_view sha1) const;
    void put(const std::string& path, std::uint64_t size, std::int64_t mtime_ns, std::string_view sha1);
    void forget(const std::string& path);
    std::size_t size() const { return entries_.size(); }

    // Replaces the file atomically when anything changed.
    Status save();

private:
    struct Entry {
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::string sha1;
    };
    std::filesystem::path file_;
    std::unordered_map<std::string, Entry> entries_;
    bool changed_ = false;
};

}  // namespace quill::install
