#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quill::assets {

struct ManifestVersion {
    std::string id;
    std::string type;
    std::string url;
};

struct Manifest {
    std::vector<ManifestVersion> versions;
};

struct Download {
    std::string url;
    std::string sha1;
    std::uint64_t size = 0;
};

struct AssetIndex {
    std::string id;
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;
};

struct JavaVersion {
    std::string component;
    std::uint32_t major_version = 0;
};

struct VersionJson {
    std::string id;
    std::map<std::string, Download> downloads;
    std::optional<AssetIndex> asset_index;
    std::optional<JavaVersion> java_version;
};

constexpr std::string_view MANIFEST_BASE_DEFAULT = "https://piston-meta.mojang.com";

// Pure readers; failures are "Failed to read JSON: {}".
Result<Manifest> parse_manifest(std::string_view text);
Result<VersionJson> parse_version_json(std::string_view text);

// GET of the version manifest on the setting MANIFEST_BASE.
Result<Manifest> fetch_version_manifest();
Result<VersionJson> fetch_version_json(std::string_view url);
// The whole body of an absolute address.
Result<std::string> download_bytes(std::string_view url);
// SHA-1 of `bytes` against the published digest, ignoring ASCII case.
Status verify_sha1(std::span<const std::uint8_t> bytes, std::string_view expected);

// Ids of the manifest entries whose type is "release", in manifest order.
std::vector<std::string> release_ids(const Manifest& manifest);
Result<std::vector<std::string>> release_versions();

}  // namespace quill::assets
