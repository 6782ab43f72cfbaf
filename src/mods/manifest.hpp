#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::mods {

// Loader manifests, as files or inside a jar, are read up to this size (real ones are a few KiB).
inline constexpr std::uint64_t MAX_MANIFEST_SIZE = std::uint64_t{1} << 20;

// NeoForge manifest (mods.toml / neoforge.mods.toml).
struct ModEntry {
    std::string mod_id;
    std::string version;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    std::optional<std::string> authors;
    std::optional<std::string> side;
};

struct Dependency {
    std::string mod_id;
    std::string type;  // empty when absent; kept apart from `mandatory`, neither implies the other
    std::optional<bool> mandatory;
    std::optional<std::string> version_range;
    std::optional<std::string> ordering;
    std::optional<std::string> side;
};

struct ModsToml {
    std::string mod_loader;
    std::string loader_version;
    std::optional<std::string> license;
    std::vector<ModEntry> mods;
    std::map<std::string, std::vector<Dependency>> dependencies;
};

// Fabric manifest (fabric.mod.json). Free-form values keep their member order as read.
struct FabricModJson {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string version;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::vector<platform::json::Ordered> authors;
    std::map<std::string, std::string> depends;
    std::map<std::string, std::string> recommends;
    std::map<std::string, std::string> suggests;
    std::map<std::string, std::string> breaks;
    std::map<std::string, std::vector<platform::json::Ordered>> entrypoints;
    std::vector<platform::json::Ordered> mixins;
};

struct NeoForge {
    ModsToml manifest;
};
struct Fabric {
    FabricModJson manifest;
};
using LoaderManifest = std::variant<NeoForge, Fabric>;

// Failures are wrapped in "parse mod manifest".
Result<ModsToml> parse_mods_toml(std::string_view text);
// Failures are wrapped in "parse fabric.mod.json".
Result<FabricModJson> parse_fabric_mod_json(std::string_view text);
// Fabric JSON when the file's extension is "json" in any case, the NeoForge TOML otherwise.
Result<LoaderManifest> read_loader_manifest(const std::filesystem::path& path);

platform::json::Ordered to_json(const ModsToml& manifest);
platform::json::Ordered to_json(const FabricModJson& manifest);
// {"NeoForge": {...}} or {"Fabric": {...}}
platform::json::Ordered to_json(const LoaderManifest& manifest);

}  // namespace quill::mods
