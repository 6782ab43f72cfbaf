#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/version.hpp"
#include "platform/error.hpp"

// The other documents an install reads: asset indexes, the Java runtime list and a runtime's
// file manifest, and Fabric's loader list. Pure readers, no I/O.
namespace quill::install {

inline constexpr std::uint64_t MAX_LARGE_DOCUMENT_SIZE = std::uint64_t{16} << 20;
inline constexpr std::size_t MAX_ASSET_OBJECTS = 100'000;
inline constexpr std::size_t MAX_RUNTIME_ENTRIES = 100'000;

struct AssetObject {
    std::string name;  // the logical path
    std::string hash;  // lower-case 40 hex digits
    std::uint64_t size = 0;
};

struct AssetIndexDocument {
    std::vector<AssetObject> objects;  // in name order
    bool is_virtual = false;
    bool map_to_resources = false;
};

// At most MAX_LARGE_DOCUMENT_SIZE bytes and MAX_ASSET_OBJECTS objects. Every name must be a
// safe relative path (virtual and resource indexes turn names into files); hashes may be upper
// case and come back lowered.
Result<AssetIndexDocument> parse_asset_index(std::string_view json);
// "objects/ab/abcdef…", relative to assets/.
std::string asset_object_path(std::string_view hash);

struct RuntimeChoice {
    std::string manifest_url, manifest_sha1;
    std::uint64_t manifest_size = 0;
    std::string version_name;
};
// all.json: the first entry for platform/component, or "no {component} runtime for {platform}".
Result<RuntimeChoice> parse_runtime_list(std::string_view json, std::string_view platform, std::string_view component);
// The runtime list's name for this machine from its uname machine string: "linux" on x86-64,
// "linux-i386" on 32-bit x86; the vendor publishes nothing for others.
Result<std::string> runtime_platform(std::string_view machine);

struct RuntimeEntry {
    enum class Kind { file, directory, link } kind = Kind::file;
    std::string path;  // safe relative path
    bool executable = false;
    std::optional<FileRef> raw, lzma;  // files: raw always, lzma when offered; path = the entry's
    std::string target;                // links: relative, and it stays inside the runtime
};
// A runtime's file manifest (at most MAX_LARGE_DOCUMENT_SIZE bytes, MAX_RUNTIME_ENTRIES
// entries), sorted by path so every directory comes before what it holds. Nothing may lie under
// a file or a link: a path through a link could leave the runtime however its target reads.
Result<std::vector<RuntimeEntry>> parse_runtime_manifest(std::string_view json);

// Fabric meta's loader list for one game version: the first stable loader's version.
Result<std::string> parse_fabric_loader_list(std::string_view json, std::string_view game);

}  // namespace quill::install
