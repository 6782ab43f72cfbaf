#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/game_mirror.hpp"

namespace quill::test {

struct GameOptions {
    std::string id = "1.21.1";
    int libraries = 12;                   // entries in the version document (at least the handful every game gets)
    int assets = 300;                     // entries in the asset index; the last repeats the first's object
    std::uint64_t asset_bytes = 2 << 20;  // total of the distinct objects
    std::uint64_t client_bytes = 1 << 20;
    bool runtime = true;
    bool fabric = true;
    bool old_natives = false;  // adds a library in the pre-1.13 `natives` form
    unsigned seed = 1;
    std::string fabric_loader = "0.16.5";
};

// A file an install should leave, relative to the game directory.
struct ExpectedFile {
    std::string path;
    std::string sha1;  // lower-case hex of the bytes served
    std::uint64_t size = 0;
    std::string url;  // where the vendor's documents say it comes from
};

struct RuntimeEntry {
    enum class Type { file, directory, link };
    std::string path;  // relative to GameFixture::runtime_dir
    Type type = Type::file;
    std::string sha1;  // files: of the raw (unpacked) bytes
    std::uint64_t size = 0;
    bool executable = false;
    std::string target;    // links
    std::string raw_url;   // files
    std::string lzma_url;  // files that also have an lzma download; empty otherwise
};

struct GameFixture {
    std::string base;  // the mirror's base URL
    // QUILL_MANIFEST_BASE, QUILL_FABRIC_META_BASE, QUILL_RESOURCES_BASE, QUILL_DOWNLOAD_MIRRORS.
    std::vector<std::pair<std::string, std::string>> env;
    std::string version_id;
    std::string snapshot_id;  // listed in the manifest, its document not served
    std::string fabric_id;    // "fabric-loader-<loader>-<id>"; empty without Fabric
    std::string fabric_loader;
    std::string fabric_unstable_loader;  // listed newer than fabric_loader, not stable

    std::string version_url;
    std::string asset_index_url;
    std::string client_url;
    std::string runtime_list_url;
    std::string runtime_manifest_url;  // linux

    // Linux: libraries, version document and jar, asset index and objects, logging config.
    std::vector<ExpectedFile> vanilla_files;
    // What the Fabric profile adds: its document and its libraries.
    std::vector<ExpectedFile> fabric_files;
    // vanilla_files paths the Fabric profile replaces (a library it names in another version).
    std::vector<std::string> fabric_superseded;

    std::string runtime_dir;  // "runtime/java-runtime-delta/linux/java-runtime-delta"
    std::vector<RuntimeEntry> runtime_files;

    // Bytes of vanilla_files, fabric_files and the raw runtime files.
    std::uint64_t total_bytes = 0;

    // The mirror path ("/libraries/...") serving a vendor URL; throws std::invalid_argument for a
    // host the mirror does not stand in for.
    static std::string mirror_path(std::string_view url);
    // base + mirror_path(url)
    std::string mirror_url(std::string_view url) const { return base + mirror_path(url); }
};

// Puts a synthetic game, shaped like the vendor's 1.21.1 files and written with the vendor's
// URLs, on `mirror`. Deterministic for given options.
GameFixture make_game(GameMirror& mirror, const GameOptions& options = {});

// LZMA-alone container ("lzma" downloads of Java runtime files), and its decoder for checks.
std::string lzma_alone_compress(std::string_view raw);
// Throws std::runtime_error on a stream that does not decode.
std::string lzma_alone_decompress(std::string_view packed);

std::string sha1_hex(std::string_view bytes);

}  // namespace quill::test
