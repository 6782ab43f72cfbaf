#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::assets {

// Resource and data directories of the minecraft namespace that `index` counts. None is a
// prefix of another, so an entry falls in at most one.
inline constexpr std::array<std::string_view, 14> CATEGORY_PREFIXES = {
    "assets/minecraft/blockstates/",  "assets/minecraft/models/block/", "assets/minecraft/models/item/",
    "assets/minecraft/textures/",     "assets/minecraft/lang/",         "assets/minecraft/atlases/",
    "assets/minecraft/particles/",    "assets/minecraft/shaders/",      "data/minecraft/tags/block/",
    "data/minecraft/tags/item/",      "data/minecraft/recipe/",         "data/minecraft/worldgen/",
    "data/minecraft/dimension_type/", "data/minecraft/loot_table/",
};

struct JarIndex {
    std::string jar;
    std::uint64_t entries = 0;
    std::uint64_t uncompressed_bytes = 0;
    std::map<std::string, std::uint64_t> counts;  // every prefix, ascending byte order
    std::vector<std::string> lang_files;
    std::uint64_t lang_keys = 0;
    std::uint64_t block_tag_files = 0;
    std::uint64_t block_tag_entries = 0;
    std::uint64_t item_tag_files = 0;
    std::uint64_t item_tag_entries = 0;
};

// Scans the archive at `jar` (the path as given); only language and tag files are inflated.
Result<JarIndex> build_jar_index(const std::string& jar);

platform::json::Ordered to_json(const JarIndex& index);

}  // namespace quill::assets
