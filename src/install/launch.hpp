#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "install/version.hpp"
#include "platform/error.hpp"

namespace quill::install {

// Who the game plays as, as its command line names them.
struct LaunchAccount {
    std::string name;
    std::string uuid;  // 32 hex digits, no hyphens
    std::string access_token;
    std::string user_type;  // "msa", "mojang" or "legacy"
    std::string xuid;
    std::string client_id;
};

struct LaunchSettings {
    std::filesystem::path game_dir;  // absolute
    std::string java;
    unsigned memory_mib = 2048;
    std::optional<std::pair<unsigned, unsigned>> resolution;
    std::optional<std::string> server;  // host or host:port
    std::vector<std::string> jvm_args;  // the player's own, after the version's
    // Where versions before 1.7.3 read their assets by name (empty: the assets root).
    std::filesystem::path legacy_assets;
    std::string launcher_name = "quill";
    std::string launcher_version = "0.1.0";
};

struct LaunchCommand {
    std::string java;
    std::vector<std::string> jvm;
    std::string main_class;
    std::vector<std::string> game;
    std::vector<std::string> classpath;
    std::filesystem::path natives_dir;
    // java, the JVM arguments, the main class, the game arguments.
    std::vector<std::string> argv() const;
};

// "host" or "host:port" (port 25565 when not given); brackets around an IPv6 address.
Result<std::pair<std::string, unsigned>> parse_server(std::string_view address);

// The natives directory of a version: <game>/versions/<id>/natives.
std::filesystem::path natives_directory(const std::filesystem::path& game_dir, const Version& version);

// The game's command line from the merged version document, as the vendor's launcher makes it:
// rules evaluated for `env` with the features the settings imply, every placeholder filled.
Result<LaunchCommand> build_launch_command(const Version& version, Environment env, const LaunchAccount& account,
                                           const LaunchSettings& settings);

// Fills ${name} placeholders from `values`; unknown ones stay as they are.
std::string substitute(std::string_view text, const std::map<std::string, std::string, std::less<>>& values);

// Unpacks the older natives jars the version needs into the natives directory (their
// `extract.exclude` and META-INF/ left out, every path kept inside the directory).
Status extract_natives(const Version& version, const Environment& env, const std::filesystem::path& game_dir);

}  // namespace quill::install
