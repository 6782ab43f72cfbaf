#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace quill::assets {

struct ManifestVersion {
    std::string id;
    std::string type;
    std::string url;
    std::string sha1;  // of the version document; empty when the manifest gives none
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
// SHA-1 of `bytes` against the published digest, ignoring ASCII case.
Status verify_sha1(std::span<const std::uint8_t> bytes, std::string_view expected);

// Called with the number of bytes received so far, as the body arrives.
using DownloadProgress = std::function<void(std::uint64_t received)>;

// Streams the download's body into `out` while computing its SHA-1, then checks the digest and
// commits `out` only when it matches: a failed transfer or a mismatch leaves the destination as
// it was. The number of bytes received.
Result<std::uint64_t> download_verified(const Download& download, platform::OutputFile& out,
                                        const DownloadProgress& progress = {});

// What `fetch` reports while it runs (the command prints; this module does not).
class JarFetchObserver {
public:
    // Before the transfer starts.
    virtual void on_download(const Download&) {}
    virtual void on_progress(std::uint64_t /*received*/) {}
    // The transfer ended, well or not.
    virtual void on_transfer_end() {}
    virtual ~JarFetchObserver() = default;
};

struct FetchedJar {
    std::string path;  // as given, or the default "{kind}-{version}.jar"
    std::uint64_t bytes = 0;
    std::optional<std::uint32_t> java_major_version;
    bool to_standard_output = false;  // the jar went to standard output
};

// The whole of `fetch`: the manifest, the version's document, its download named `kind`, streamed
// and verified into `out` (default "{kind}-{version}.jar").
Result<FetchedJar> fetch_jar(std::string_view version, std::string_view kind, std::optional<std::string> out,
                             JarFetchObserver& observer);

// Ids of the manifest entries whose type is "release", in manifest order.
std::vector<std::string> release_ids(const Manifest& manifest);
Result<std::vector<std::string>> release_versions();

}  // namespace quill::assets
