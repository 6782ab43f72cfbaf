/*
 * Turns a merged version document into a Java command line and unpacks the native libraries that
 * command loads. build_launch_command sets rule features from the settings, builds the classpath
 * from library_files with natives left out, duplicates dropped and the game jar last, fills a
 * table of ${name} values and substitutes them into the document's JVM and game arguments, or into
 * fixed ones for old documents. The ${natives_directory} value is natives_directory, the directory
 * extract_natives fills from the same library_files list.
 */
#include "install/launch.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "install/download.hpp"
#include "platform/fs.hpp"
#include "platform/try.hpp"
#include "platform/zip.hpp"

namespace quill::install {

namespace {

namespace fs = std::filesystem;

// Set as a feature in the environment and looked for in the rules of the game arguments.
constexpr std::string_view QUICK_PLAY_MULTIPLAYER = "is_quick_play_multiplayer";

// True when any rule of any argument names the feature at all, whatever value the rule requires
// for it.
bool offers_feature(const std::vector<Argument>& args, std::string_view feature) {
    for (const auto& arg : args) {
        for (const auto& rule : arg.rules) {
            if (rule.features.contains(std::string(feature))) return true;
        }
    }
    return false;
}

// Splits on spaces only; runs of spaces leave no empty items, so `a  b ` gives `a` and `b`.
std::vector<std::string> split_spaces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The colon passes for IPv6 hosts such as `::1`, which arrive from the bracketed form.
bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
}

}  // namespace

// The classpath is not added here; it reaches the JVM only through the JVM arguments, such as the
// `-cp ${classpath}` pair for old documents.
std::vector<std::string> LaunchCommand::argv() const {
    std::vector<std::string> out{java};
    out.insert(out.end(), jvm.begin(), jvm.end());
    out.push_back(main_class);
    out.insert(out.end(), game.begin(), game.end());
    return out;
}

// Brackets mark an IPv6 host; unbracketed, a second colon is an error. `[::1]:25566` gives `::1`
// and 25566, `mc.local` gives port 25565, and `a:b:c` fails. A trailing colon with no digits, as
// in `mc.local:`, is an error rather than the default port, because empty text fails from_chars.
Result<std::pair<std::string, unsigned>> parse_server(std::string_view address) {
    std::string_view host = address;
    std::string_view port_text;
    if (address.starts_with('[')) {
        auto close = address.find(']');
        if (close == std::string_view::npos) return fail(ErrorKind::Usage, "bad server address {}", address);
        host = address.substr(1, close - 1);
        std::string_view rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return fail(ErrorKind::Usage, "bad server address {}", address);
            port_text = rest.substr(1);
        }
    } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
        if (address.find(':') != colon) return fail(ErrorKind::Usage, "bad server address {}", address);
        host = address.substr(0, colon);
        port_text = address.substr(colon + 1);
    }
    // 253 characters is the longest DNS name; every character must pass host_character.
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), host_character)) {
        return fail(ErrorKind::Usage, "bad server address {}", address);
    }
    unsigned port = 25565;
    if (!port_text.empty() || address.ends_with(':')) {
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The end check rejects trailing text such as `25565x`; port 0 and values above 65535 are
        // refused.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
            return fail(ErrorKind::Usage, "bad server port in {}", address);
        }
    }
    return std::pair{std::string(host), port};
}

// Shared by build_launch_command and extract_natives, so both use game/versions/<id>/natives.
fs::path natives_directory(const fs::path& game_dir, const Version& version) {
    return game_dir / "versions" / version.id / "natives";
}

// Copies text up to each `${`, then the value of the name before the next `}`; an unknown name
// keeps its `${name}` text, an unclosed `${` leaves the rest as it is, and inserted values are not
// scanned again.
std::string substitute(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto open = text.find("${", at);
        if (open == std::string_view::npos) break;
        auto close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        out += text.substr(at, open - at);
        auto value = values.find(text.substr(open + 2, close - open - 2));
        if (value != values.end()) {
            out += value->second;
        } else {
            out += text.substr(open, close - open + 1);
        }
        at = close + 1;
    }
    out += text.substr(at);
    return out;
}

Result<LaunchCommand> build_launch_command(const Version& version, Environment env, const LaunchAccount& account,
                                           const LaunchSettings& settings) {
    if (version.main_class.empty()) return fail(ErrorKind::Malformed, "version {} names no main class", version.id);
    const fs::path& game = settings.game_dir;
    LaunchCommand command;
    command.java = settings.java;
    command.main_class = version.main_class;
    command.natives_dir = natives_directory(game, version);

    // env is a copy, so these features stay local; the demo flag is always false and the
    // resolution flag follows the settings.
    env.features["is_demo_user"] = false;
    env.features["has_custom_resolution"] = settings.resolution.has_value();
    // Quick play is used only when a server is given and the document's game arguments offer it;
    // otherwise the server is appended at the end.
    const bool quick_play = settings.server && offers_feature(version.game_arguments, QUICK_PLAY_MULTIPLAYER);
    env.features[std::string(QUICK_PLAY_MULTIPLAYER)] = quick_play;

    // The libraries that apply, each once, in the documents' order; then the game's jar.
    auto libraries = library_files(version, env);
    if (!libraries) return wrap(libraries.error(), "version {}", version.id);
    std::unordered_set<std::string> seen;
    for (const auto& library : *libraries) {
        if (library.native) continue;  // unpacked into the natives directory instead
        std::string path = (game / "libraries" / library.file.path).string();
        // Deduplication is by the full path string, so the first occurrence keeps its place.
        if (seen.insert(path).second) command.classpath.push_back(std::move(path));
    }
    // The client download's path is relative to the game directory; without one the jar is
    // versions/<id>/<id>.jar.
    const std::string jar =
        version.client ? version.client->path : fmt::format("versions/{}/{}.jar", version.id, version.id);
    std::string jar_path = (game / jar).string();
    if (seen.insert(jar_path).second) command.classpath.push_back(std::move(jar_path));
    std::string classpath;
    for (const auto& entry : command.classpath) {
        if (!classpath.empty()) classpath += ':';
        classpath += entry;
    }

    std::string host;
    unsigned port = 0;
    // A bad address ends the build here; with no server, host stays empty and port 0.
    if (settings.server) std::tie(host, port) = QUILL_TRY(parse_server(*settings.server));
    const std::string assets_root = (game / "assets").string();
    // The document's assets name comes first, then its asset index id, then `legacy`.
    const std::string index_name =
        !version.assets.empty() ? version.assets : (version.asset_index ? version.asset_index->id : "legacy");
    // auth_session is `token:<access token>:<uuid>`, the resolution defaults to 854 by 480, and
    // quick play modes other than multiplayer are empty.
    const std::map<std::string, std::string, std::less<>> values{
        {"auth_player_name", account.name},
        {"auth_uuid", account.uuid},
        {"auth_access_token", account.access_token},
        {"auth_xuid", account.xuid},
        {"clientid", account.client_id},
        {"user_type", account.user_type},
        {"auth_session", fmt::format("token:{}:{}", account.access_token, account.uuid)},
        {"user_properties", "{}"},
        {"version_name", version.id},
        {"version_type", version.type},
        {"game_directory", game.string()},
        {"assets_root", assets_root},
        {"assets_index_name", index_name},
        {"game_assets", settings.legacy_assets.empty() ? assets_root : settings.legacy_assets.string()},
        {"natives_directory", command.natives_dir.string()},
        {"classpath", classpath},
        {"classpath_separator", ":"},
        {"library_directory", (game / "libraries").string()},
        {"launcher_name", settings.launcher_name},
        {"launcher_version", settings.launcher_version},
        {"resolution_width", std::to_string(settings.resolution ? settings.resolution->first : 854)},
        {"resolution_height", std::to_string(settings.resolution ? settings.resolution->second : 480)},
        {"quickPlayPath", ""},
        {"quickPlaySingleplayer", ""},
        {"quickPlayMultiplayer", settings.server ? fmt::format("{}:{}", host, port) : ""},
        {"quickPlayRealms", ""},
    };

    std::vector<std::string> jvm;
    std::vector<std::string> game_args;
    if (version.has_arguments) {
        jvm = arguments_for(version.jvm_arguments, env);
        game_args = arguments_for(version.game_arguments, env);
    } else {
        // Documents before 1.13: one string of game arguments, and the launcher's own JVM ones.
        jvm = {"-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
               "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"};
        game_args = split_spaces(version.minecraft_arguments);
        // Resolution flags are added only when the settings give one, unlike the table's defaults.
        if (settings.resolution) {
            game_args.insert(game_args.end(), {"--width", "${resolution_width}", "--height", "${resolution_height}"});
        }
    }
    // JVM arguments go in this order: the document's, the logging one, -Xmx, then the settings'
    // own, which come last on the line.
    for (auto& arg : jvm) command.jvm.push_back(substitute(arg, values));
    if (version.logging) {
        const std::string config = (game / "assets" / version.logging->file.path).string();
        // The logging argument gets its own one-entry table, where ${path} is the config file
        // under assets.
        command.jvm.push_back(substitute(version.logging->argument, {{"path", config}}));
    }
    // For example, memory_mib 4096 gives `-Xmx4096m`.
    command.jvm.push_back(fmt::format("-Xmx{}m", settings.memory_mib));
    command.jvm.insert(command.jvm.end(), settings.jvm_args.begin(), settings.jvm_args.end());
    for (auto& arg : game_args) command.game.push_back(substitute(arg, values));
    // Versions without quick play take the server the older way.
    if (settings.server && !quick_play) {
        // For example, server `mc.local` here adds `--server mc.local --port 25565`.
        command.game.insert(command.game.end(), {"--server", host, "--port", std::to_string(port)});
    }
    return command;
}

// Opens each native library jar with at most 64 MiB per entry and 512 MiB per archive and writes
// its files under the natives directory. Any error stops the whole run, and files already written
// stay.
Status extract_natives(const Version& version, const Environment& env, const fs::path& game_dir) {
    const fs::path natives = natives_directory(game_dir, version);
    std::error_code ec;
    fs::create_directories(natives, ec);
    if (ec) return fail(ErrorKind::Io, "create {}: {}", natives.string(), ec.message());
    auto libraries = library_files(version, env);
    if (!libraries) return wrap(libraries.error(), "version {}", version.id);
    SafeDirectories dirs(natives);
    for (const auto& library : *libraries) {
        if (!library.native) continue;
        const fs::path jar = game_dir / "libraries" / library.file.path;
        auto archive =
            platform::zip::Archive::open(jar, {.entry = std::uint64_t{64} << 20, .total = std::uint64_t{512} << 20});
        if (!archive) return wrap(archive.error().error, "unpack natives from {}", jar.string());
        for (std::size_t i = 0; i < archive->size(); ++i) {
            auto entry = archive->entry(i);
            if (!entry) return wrap(entry.error(), "unpack natives from {}", jar.string());
            const std::string name(entry->name);
            if (entry->is_directory() || name.starts_with("META-INF/")) continue;
            bool excluded = false;
            // An entry is excluded when any of the library's extract_exclude prefixes starts its
            // name.
            for (const auto& prefix : library.extract_exclude) excluded = excluded || name.starts_with(prefix);
            if (excluded) continue;
            // An unsafe name fails the whole extraction instead of being skipped.
            if (!is_safe_relative_path(name))
                return fail(ErrorKind::Malformed, "unsafe entry name {} in {}", name, jar.string());
            const fs::path target = natives / name;
            // No directory on the way may be a link (a file there is replaced, not written through).
            QUILL_TRY(dirs.prepare(name));
            auto bytes = archive->read(i);
            if (!bytes) return wrap(bytes.error(), "unpack {} from {}", name, jar.string());
            QUILL_TRY(platform::write_file_atomic(target, std::string_view(*bytes), 0755));
        }
    }
    return {};
}

}  // namespace quill::install
