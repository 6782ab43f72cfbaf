#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::mods {

struct FabricLoaderEntry {
    std::string version;
    std::optional<bool> stable;
};

struct Yarn {
    std::string version;
};

struct Neo {
    std::vector<std::string> versions;
};

struct LoaderMatrix {
    std::string game;
    std::vector<std::string> fabric_loader;
    std::vector<std::string> yarn;
    std::vector<std::string> neoforge;
};

struct SweepItem {
    std::string game;
    std::string loader;  // "fabric", "yarn" or "neoforge"
    std::string version;
};

constexpr std::string_view FABRIC_META_BASE_DEFAULT = "https://meta.fabricmc.net";
constexpr std::string_view NEOFORGE_MAVEN_BASE_DEFAULT = "https://maven.neoforged.net";

// Pure readers; failures are "Failed to read JSON: {}".
Result<std::vector<FabricLoaderEntry>> parse_fabric_loaders(std::string_view text);
Result<std::vector<Yarn>> parse_yarn_versions(std::string_view text);
Result<Neo> parse_neoforge_versions(std::string_view text);

// GETs on the settings FABRIC_META_BASE and NEOFORGE_MAVEN_BASE. A failed request is wrapped
// in "fabric loader list", "fabric yarn list" or "neoforge version list"; a bad body is an error
// with an empty message over the JSON reader's "Failed to read JSON: {}".
Result<std::vector<FabricLoaderEntry>> fetch_fabric_loaders();
Result<std::vector<Yarn>> fetch_yarn_versions(std::string_view game);
Result<Neo> fetch_neoforge_versions();

// The NeoForge version prefix of a game version: "1.21.1" gives "21.1.", "1.21" gives "21.".
std::string neoforge_prefix(std::string_view game);
// Numbers first (pieces between '.', '-', '+' that are decimal and fit 64 bits), then bytes.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
// Stable sort, newest first.
void sort_newest_first(std::vector<std::string>& versions);

// The matrix of one game version: Fabric Loader and NeoForge failures end it, a failing Yarn
// list is empty. Every list is sorted newest first.
Result<LoaderMatrix> loader_matrix(std::string_view game);
// The layered work list over `games` (already cut to the wanted count); every failing list is
// empty and the lists keep the services' order.
std::vector<SweepItem> sweep(std::span<const std::string> games);

platform::json::Ordered to_json(const LoaderMatrix& matrix);
platform::json::Ordered to_json(std::span<const SweepItem> items);

}  // namespace quill::mods
