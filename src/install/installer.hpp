#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/download.hpp"
#include "install/version.hpp"
#include "platform/error.hpp"

namespace quill::install {

enum class LoaderKind { fabric, neoforge };

struct LoaderChoice {
    LoaderKind kind = LoaderKind::fabric;
    std::string version;  // empty: the newest stable one for the game version
};
// "fabric", "fabric:0.16.5", "neoforge", "neoforge:21.1.77".
Result<LoaderChoice> parse_loader(std::string_view text);

// Where the documents and files come from (service bases without a trailing slash).
struct Sources {
    std::string manifest_base;
    std::string resources_base;
    std::string fabric_meta_base;
    std::string neoforge_maven_base;
    std::vector<Mirror> mirrors;
};
// The bases from their settings (QUILL_MANIFEST_BASE, QUILL_RESOURCES_BASE, QUILL_FABRIC_META_BASE,
// QUILL_NEOFORGE_MAVEN_BASE) and QUILL_DOWNLOAD_MIRRORS.
Result<Sources> sources_from_settings();

struct InstallOptions {
    std::string version = "release";  // an id, "release" or "snapshot"
    std::optional<LoaderChoice> loader;
    std::filesystem::path game_dir;
    std::string java = "auto";  // auto | system | mojang | a path to a java executable
    unsigned jobs = 32;
    bool verify = false;
    Sources sources;
    std::function<void(const Progress&)> on_progress;
};

struct InstallReport {
    std::string version_id;
    std::string java;  // the java executable the version is to run with
    std::size_t downloaded = 0;
    std::size_t reused = 0;
    std::uint64_t bytes = 0;
    std::vector<DownloadFailure> failures;
    // The installed version's document, merged along its inheritance.
    std::optional<Version> version;
    // Where a version before 1.7.3 reads its assets by name; empty for newer ones.
    std::filesystem::path legacy_assets;
};

// The installed version whose document has the latest release time (the id breaks a tie), or
// an error when the game directory holds none.
Result<std::string> newest_installed(const std::filesystem::path& game_dir);

// This machine, as version rules see it.
Environment this_machine();

// Installs everything the version needs into the game directory. An error is a failure that
// stops the install before the files (a document that cannot be had, a Java that does not fit);
// files that fail are listed in the report, and the others stay in place.
Result<InstallReport> install(const InstallOptions& options);

}  // namespace quill::install
