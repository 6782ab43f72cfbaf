#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::mods {

struct JarInspection {
    std::string path;
    std::uint64_t size = 0;  // from the file system; 0 when unknown
    std::optional<std::string> manifest_file;
    std::string kind = "unknown";  // "neoforge", "fabric", "forge-legacy" or "unknown"
    std::optional<std::string> mod_id;
    std::optional<std::string> version;
    std::uint64_t class_count = 0;
    std::uint64_t asset_count = 0;
    std::uint64_t data_count = 0;
    std::vector<std::string> mixin_configs;
    std::vector<std::string> entrypoints;  // "name: target", Fabric only
    bool needs_jvm = false;
};

// Judges a mod jar by its entry names; only the last loader manifest is inflated.
Result<JarInspection> inspect_jar(const std::string& jar);

// Copies every file under assets/ or data/ (any case) into `game_dir` and returns how many
// were written. Every name is checked before the first write: one that could land outside
// `game_dir` fails the whole install with "unsafe entry name {}". Entries inflate into a
// hidden directory inside `game_dir` and move into place only once all of them succeeded,
// within 256 MiB each and 1 GiB together (and the zip reader's ratio check); any failure
// leaves `game_dir` as it was.
Result<std::uint64_t> install_content(const std::string& jar, const std::filesystem::path& game_dir);

platform::json::Ordered to_json(const JarInspection& inspection);

}  // namespace quill::mods
