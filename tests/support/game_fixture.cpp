#include "support/game_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include <lzma.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "platform/crypto.hpp"

namespace quill::test {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view PISTON_META = "https://piston-meta.mojang.com";
constexpr std::string_view PISTON_DATA = "https://piston-data.mojang.com";
constexpr std::string_view LIBRARIES = "https://libraries.minecraft.net";
constexpr std::string_view RESOURCES = "https://resources.download.minecraft.net";
constexpr std::string_view FABRIC_MAVEN = "https://maven.fabricmc.net";
constexpr std::string_view FABRIC_META = "https://meta.fabricmc.net";
constexpr std::string_view RUNTIME_LIST_PATH =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";

struct HostPrefix {
    std::string_view url;
    std::string_view mirror;
};
constexpr HostPrefix HOSTS[] = {
    {PISTON_META, "/piston-meta"}, {PISTON_DATA, "/piston-data"},   {LIBRARIES, "/libraries"},
    {RESOURCES, "/resources"},     {FABRIC_MAVEN, "/fabric-maven"}, {FABRIC_META, "/fabric-meta"},
};

// splitmix64: sizes and choices.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Log-uniform in [low, high]: many small values, a few large ones.
    std::uint64_t log_uniform(std::uint64_t low, std::uint64_t high) {
        double l = std::log(static_cast<double>(low));
        double h = std::log(static_cast<double>(high));
        return static_cast<std::uint64_t>(std::exp(l + unit() * (h - l)));
    }

private:
    std::uint64_t state_;
};

// Incompressible bytes, one xorshift step per 8 bytes: the benchmark's game is ~50 MB.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL | 1;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    for (; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// Bytes that compress to about half, like a runtime's class and library files.
std::string compressible_bytes(std::size_t size, std::uint64_t seed) {
    std::string out = random_bytes(size, seed);
    for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) & 0x0F);
    return out;
}

std::string maven_path(std::string_view name) {
    std::string_view ext = "jar";
    if (auto at = name.find('@'); at != std::string_view::npos) {
        ext = name.substr(at + 1);
        name = name.substr(0, at);
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto colon = name.find(':', start);
        parts.push_back(name.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3) throw std::invalid_argument("maven name " + std::string(name));
    std::string group(parts[0]);
    std::replace(group.begin(), group.end(), '.', '/');
    std::string file = std::string(parts[1]) + "-" + std::string(parts[2]);
    if (parts.size() > 3) file += "-" + std::string(parts[3]);
    return group + "/" + std::string(parts[1]) + "/" + std::string(parts[2]) + "/" + file + "." + std::string(ext);
}

// A ZIP of stored entries (what an old natives jar is unpacked from).
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    std::string central;
    auto u16 = [](std::string& s, std::uint32_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    for (const auto& [name, data] : entries) {
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        auto size = static_cast<std::uint32_t>(data.size());
        auto offset = static_cast<std::uint32_t>(out.size());
        u32(out, 0x04034b50);
        u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
        u32(out, crc), u32(out, size), u32(out, size);
        u16(out, static_cast<std::uint32_t>(name.size())), u16(out, 0);
        out += name;
        out += data;
        u32(central, 0x02014b50);
        u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0x21);
        u32(central, crc), u32(central, size), u32(central, size);
        u16(central, static_cast<std::uint32_t>(name.size())), u16(central, 0), u16(central, 0);
        u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
        central += name;
    }
    auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0), u16(out, 0);
    u16(out, static_cast<std::uint32_t>(entries.size())), u16(out, static_cast<std::uint32_t>(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size())), u32(out, central_offset), u16(out, 0);
    return out;
}

Json os_rule(std::string_view action, std::string_view os) { return {{"action", action}, {"os", {{"name", os}}}}; }

// A library of the version document: its Maven name and the OS it is for ("" = every OS).
struct LibraryEntry {
    std::string name;
    std::string os;
    bool disallow_osx = false;
};

std::vector<LibraryEntry> library_entries(int wanted) {
    // The ones every game gets: LWJGL with its natives in the 1.19+ form, a library an OS rule
    // removes on macOS only, and the vanilla ASM the Fabric profile replaces.
    std::vector<LibraryEntry> entries = {
        {"org.lwjgl:lwjgl:3.3.3", ""},
        {"org.lwjgl:lwjgl:3.3.3:natives-linux", "linux"},
        {"org.lwjgl:lwjgl:3.3.3:natives-windows", "windows"},
        {"org.lwjgl:lwjgl:3.3.3:natives-macos", "osx"},
        {"net.java.dev.jna:jna-platform:5.14.0", "", true},
        {"org.ow2.asm:asm:9.6", ""},
    };
    std::vector<LibraryEntry> pool = {
        {"com.mojang:authlib:6.0.54", ""},
        {"com.mojang:brigadier:1.3.10", ""},
        {"com.mojang:datafixerupper:8.0.16", ""},
        {"com.google.code.gson:gson:2.10.1", ""},
        {"com.google.guava:guava:32.1.2-jre", ""},
        {"io.netty:netty-transport-native-epoll:4.1.97.Final:linux-x86_64", "linux"},
        {"com.github.oshi:oshi-core:6.4.10", ""},
        {"com.google.guava:failureaccess:1.0.1", ""},
        {"com.ibm.icu:icu4j:73.2", ""},
        {"com.mojang:blocklist:1.0.10", ""},
        {"com.mojang:logging:1.2.7", ""},
        {"com.mojang:patchy:2.2.10", ""},
        {"com.mojang:text2speech:1.17.9", ""},
        {"commons-codec:commons-codec:1.16.0", ""},
        {"commons-io:commons-io:2.15.1", ""},
        {"commons-logging:commons-logging:1.2", ""},
        {"io.netty:netty-buffer:4.1.97.Final", ""},
        {"io.netty:netty-codec:4.1.97.Final", ""},
        {"io.netty:netty-common:4.1.97.Final", ""},
        {"io.netty:netty-handler:4.1.97.Final", ""},
        {"io.netty:netty-resolver:4.1.97.Final", ""},
        {"io.netty:netty-transport:4.1.97.Final", ""},
        {"io.netty:netty-transport-classes-epoll:4.1.97.Final", ""},
        {"io.netty:netty-transport-native-epoll:4.1.97.Final:linux-aarch_64", "linux"},
        {"io.netty:netty-transport-native-unix-common:4.1.97.Final", ""},
        {"it.unimi.dsi:fastutil:8.5.12", ""},
        {"net.java.dev.jna:jna:5.14.0", ""},
        {"net.sf.jopt-simple:jopt-simple:5.0.4", ""},
        {"org.apache.commons:commons-compress:1.26.0", ""},
        {"org.apache.commons:commons-lang3:3.14.0", ""},
        {"org.apache.httpcomponents:httpclient:4.5.13", ""},
        {"org.apache.httpcomponents:httpcore:4.4.16", ""},
        {"org.apache.logging.log4j:log4j-api:2.22.1", ""},
        {"org.apache.logging.log4j:log4j-core:2.22.1", ""},
        {"org.apache.logging.log4j:log4j-slf4j2-impl:2.22.1", ""},
        {"org.jcraft:jorbis:0.0.17", ""},
        {"org.joml:joml:1.10.5", ""},
        {"org.lz4:lz4-java:1.8.0", ""},
        {"org.slf4j:slf4j-api:2.0.9", ""},
    };
    for (std::string_view module : {"freetype", "glfw", "jemalloc", "openal", "opengl", "stb", "tinyfd"}) {
        std::string base = "org.lwjgl:lwjgl-" + std::string(module) + ":3.3.3";
        pool.push_back({base, ""});
        pool.push_back({base + ":natives-linux", "linux"});
        pool.push_back({base + ":natives-macos", "osx"});
        pool.push_back({base + ":natives-macos-arm64", "osx"});
        pool.push_back({base + ":natives-windows", "windows"});
        pool.push_back({base + ":natives-windows-arm64", "windows"});
        pool.push_back({base + ":natives-windows-x86", "windows"});
    }
    for (std::size_t i = 0; static_cast<int>(entries.size()) < wanted; ++i) {
        if (i < pool.size()) {
            entries.push_back(pool[i]);
        } else {
            auto n = std::to_string(i - pool.size() + 1);
            entries.push_back({"org.quill.synthetic:library-" + n + ":1.0." + n, ""});
        }
    }
    return entries;
}

// The 1.21.1 document's arguments, unchanged.
constexpr std::string_view ARGUMENTS = R"({
  "game": ["--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
    "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
    "--accessToken", "${auth_access_token}", "--clientId", "${clientid}", "--xuid", "${auth_xuid}",
    "--userType", "${user_type}", "--versionType", "${version_type}",
    {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
    {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
     "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
    {"rules": [{"action": "allow", "features": {"has_quick_plays_support": true}}],
     "value": ["--quickPlayPath", "${quickPlayPath}"]},
    {"rules": [{"action": "allow", "features": {"is_quick_play_singleplayer": true}}],
     "value": ["--quickPlaySingleplayer", "${quickPlaySingleplayer}"]},
    {"rules": [{"action": "allow", "features": {"is_quick_play_multiplayer": true}}],
     "value": ["--quickPlayMultiplayer", "${quickPlayMultiplayer}"]},
    {"rules": [{"action": "allow", "features": {"is_quick_play_realms": true}}],
     "value": ["--quickPlayRealms", "${quickPlayRealms}"]}],
  "jvm": [
    {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
    {"rules": [{"action": "allow", "os": {"name": "windows"}}],
     "value": "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"},
    {"rules": [{"action": "allow", "os": {"arch": "x86"}}], "value": "-Xss1M"},
    "-Djava.library.path=${natives_directory}", "-Djna.tmpdir=${natives_directory}",
    "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
    "-Dio.netty.native.workdir=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
    "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"]
})";

constexpr std::string_view LOG_CONFIG = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configuration status="WARN">
    <Appenders>
        <Console name="SysOut" target="SYSTEM_OUT">
            <XMLLayout />
        </Console>
        <RollingRandomAccessFile name="File" fileName="logs/latest.log" filePattern="logs/%d{yyyy-MM-dd}-%i.log.gz">
            <PatternLayout pattern="[%d{HH:mm:ss}] [%t/%level]: %msg{nolookups}%n" />
            <Policies>
                <TimeBasedTriggeringPolicy />
                <OnStartupTriggeringPolicy />
            </Policies>
        </RollingRandomAccessFile>
    </Appenders>
    <Loggers>
        <Root level="info">
            <filters>
                <MarkerFilter marker="NETWORK_PACKETS" onMatch="DENY" onMismatch="NEUTRAL" />
            </filters>
            <AppenderRef ref="SysOut"/>
            <AppenderRef ref="File"/>
        </Root>
    </Loggers>
</Configuration>
)";

constexpr std::string_view JAVA_SCRIPT = R"(#!/bin/sh
# Stands in for the runtime's java: answers -version like the real one, does nothing else.
for arg in "$@"; do
    if [ "$arg" = "-version" ]; then
        echo 'openjdk version "21.0.3" 2024-04-16' >&2
        echo 'OpenJDK Runtime Environment (build 21.0.3+9-LTS)' >&2
        echo 'OpenJDK 64-Bit Server VM (build 21.0.3+9-LTS, mixed mode, sharing)' >&2
        exit 0
    fi
done
exit 0
)";

std::string bump_last(const std::string& version, int delta) {
    auto dot = version.rfind('.');
    std::string_view last = std::string_view(version).substr(dot == std::string::npos ? 0 : dot + 1);
    int n = 0;
    for (char c : last) {
        if (c < '0' || c > '9') return {};
        n = n * 10 + (c - '0');
    }
    if (last.empty() || n + delta < 0) return {};
    return version.substr(0, version.size() - last.size()) + std::to_string(n + delta);
}

class Builder {
public:
    Builder(GameMirror& mirror, const GameOptions& options) : mirror_(mirror), options_(options), rng_(options.seed) {
        fixture_.base = mirror.base();
        fixture_.version_id = options.id;
        fixture_.snapshot_id = "24w99a";
    }

    GameFixture build() {
        Json libraries = vanilla_libraries();
        Json asset_index_ref = assets();
        Json client = publish_object(random_bytes(options_.client_bytes, next_seed()), "client.jar",
                                     "versions/" + options_.id + "/" + options_.id + ".jar");
        Json log_file =
            publish_object(std::string(LOG_CONFIG), "client-1.12.xml", "assets/log_configs/client-1.12.xml");
        log_file = Json{{"id", "client-1.12.xml"},
                        {"sha1", log_file["sha1"]},
                        {"size", log_file["size"]},
                        {"url", log_file["url"]}};
        fixture_.client_url = client["url"];
        version_document(libraries, asset_index_ref, client, log_file);
        if (options_.runtime) runtime();
        if (options_.fabric) fabric();
        for (const auto& f : fixture_.vanilla_files) fixture_.total_bytes += f.size;
        for (const auto& f : fixture_.fabric_files) fixture_.total_bytes += f.size;
        for (const auto& f : fixture_.runtime_files) fixture_.total_bytes += f.size;
        std::string base = mirror_.base();
        fixture_.env = {
            {"QUILL_MANIFEST_BASE", base + "/piston-meta"},
            {"QUILL_FABRIC_META_BASE", base + "/fabric-meta"},
            {"QUILL_RESOURCES_BASE", base + "/resources"},
            {"QUILL_DOWNLOAD_MIRRORS",
             std::string(PISTON_META) + "=" + base + "/piston-meta," + std::string(PISTON_DATA) + "=" + base +
                 "/piston-data," + std::string(LIBRARIES) + "=" + base + "/libraries," + std::string(RESOURCES) + "=" +
                 base + "/resources," + std::string(FABRIC_MAVEN) + "=" + base + "/fabric-maven"},
        };
        return std::move(fixture_);
    }

private:
    std::uint64_t next_seed() { return rng_.next() ^ ++files_; }

    // Serves `bytes` at the mirror path of `url`; returns {sha1, size}.
    std::pair<std::string, std::uint64_t> publish(const std::string& url, std::string bytes) {
        std::string sha1 = sha1_hex(bytes);
        std::uint64_t size = bytes.size();
        mirror_.put(GameFixture::mirror_path(url), std::move(bytes));
        return {sha1, size};
    }

    // A content-addressed file on piston-data; records it as expected at `game_path` unless empty.
    Json publish_object(std::string bytes, std::string_view name, const std::string& game_path) {
        std::string sha1 = sha1_hex(bytes);
        std::string url = std::string(PISTON_DATA) + "/v1/objects/" + sha1 + "/" + std::string(name);
        auto [_, size] = publish(url, std::move(bytes));
        if (!game_path.empty()) fixture_.vanilla_files.push_back({game_path, sha1, size, url});
        return {{"sha1", sha1}, {"size", size}, {"url", url}};
    }

    // A document on piston-meta under /v1/packages/<sha1>/<name>.
    Json publish_package(const std::string& text, std::string_view name, std::string* url_out) {
        std::string sha1 = sha1_hex(text);
        std::string url = std::string(PISTON_META) + "/v1/packages/" + sha1 + "/" + std::string(name);
        publish(url, text);
        if (url_out) *url_out = url;
        return {{"sha1", sha1}, {"size", text.size()}, {"url", url}};
    }

    Json library_artifact(const std::string& name, std::string bytes, bool on_linux) {
        std::string path = maven_path(name);
        std::string url = std::string(LIBRARIES) + "/" + path;
        auto [sha1, size] = publish(url, std::move(bytes));
        if (on_linux) fixture_.vanilla_files.push_back({"libraries/" + path, sha1, size, url});
        return {{"path", path}, {"sha1", sha1}, {"size", size}, {"url", url}};
    }

    Json vanilla_libraries() {
        Json out = Json::array();
        for (const LibraryEntry& library : library_entries(options_.libraries)) {
            auto size = rng_.log_uniform(4 << 10, 1 << 20);
            bool on_linux = library.os.empty() || library.os == "linux";
            Json lib = {{"downloads",
                         {{"artifact", library_artifact(library.name, random_bytes(size, next_seed()), on_linux)}}},
                        {"name", library.name}};
            if (!library.os.empty()) lib["rules"] = Json::array({os_rule("allow", library.os)});
            if (library.disallow_osx) lib["rules"] = Json::array({{{"action", "allow"}}, os_rule("disallow", "osx")});
            out.push_back(std::move(lib));
        }
        if (options_.old_natives) out.push_back(old_natives_library());
        return out;
    }

    // The pre-1.13 form: a classifier per OS (`${arch}` filled in by the launcher), unpacked into
    // the natives directory without META-INF/.
    Json old_natives_library() {
        const std::string name = "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209";
        Json classifiers = Json::object();
        for (std::string_view classifier :
             {"natives-linux-32", "natives-linux-64", "natives-osx", "natives-windows-32", "natives-windows-64"}) {
            std::string library = classifier.starts_with("natives-linux") ? "liblwjgl.so"
                                  : classifier == "natives-osx"           ? "liblwjgl.dylib"
                                                                          : "lwjgl.dll";
            std::string jar = stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                                          {library, random_bytes(rng_.log_uniform(4 << 10, 64 << 10), next_seed())}});
            classifiers[std::string(classifier)] = library_artifact(name + ":" + std::string(classifier),
                                                                    std::move(jar), classifier == "natives-linux-64");
        }
        return {{"downloads", {{"classifiers", classifiers}}},
                {"extract", {{"exclude", {"META-INF/"}}}},
                {"name", name},
                {"natives",
                 {{"linux", "natives-linux-${arch}"}, {"osx", "natives-osx"}, {"windows", "natives-windows-${arch}"}}}};
    }

    // Sizes shaped like the real index: most objects a few KiB, a few sounds with most of the bytes.
    std::vector<std::uint64_t> asset_sizes(std::size_t count) {
        std::size_t large = count >= 20 ? count / 50 + 1 : 0;
        std::uint64_t total = options_.asset_bytes;
        std::uint64_t large_total = large ? total / 5 * 4 : 0;
        std::vector<double> weights(count);
        for (double& w : weights) w = 0.2 + 1.6 * rng_.unit();
        std::vector<std::uint64_t> sizes(count);
        auto share = [&](std::size_t from, std::size_t to, std::uint64_t part) {
            double sum = 0;
            for (std::size_t i = from; i < to; ++i) sum += weights[i];
            std::uint64_t given = 0;
            for (std::size_t i = from; i < to; ++i) {
                sizes[i] = static_cast<std::uint64_t>(static_cast<double>(part) * weights[i] / sum);
                given += sizes[i];
            }
            if (to > from) sizes[to - 1] += part - std::min(part, given);
        };
        share(0, count - large, total - large_total);
        share(count - large, count, large_total);
        for (auto& s : sizes) s = std::max<std::uint64_t>(s, 1);
        return sizes;
    }

    Json assets() {
        auto entries = static_cast<std::size_t>(std::max(options_.assets, 0));
        std::size_t objects = entries >= 2 ? entries - 1 : entries;
        std::vector<std::uint64_t> sizes = asset_sizes(objects);
        std::size_t large_from = objects >= 20 ? objects - (objects / 50 + 1) : objects;
        constexpr std::string_view SMALL_KINDS[] = {"textures/block/block_{}.png", "lang/lang_{}.json",
                                                    "sounds/step/step_{}.ogg", "shaders/core/shader_{}.json",
                                                    "textures/item/item_{}.png"};
        Json objects_json = Json::object();
        std::unordered_set<std::string> seen;
        std::pair<std::string, std::uint64_t> first;
        for (std::size_t i = 0; i < objects; ++i) {
            std::string name;
            if (i >= large_from) {
                name = "minecraft/sounds/music/game/track_" + std::to_string(i - large_from) + ".ogg";
            } else {
                std::string pattern(SMALL_KINDS[i % std::size(SMALL_KINDS)]);
                name = "minecraft/" + pattern.replace(pattern.find("{}"), 2, std::to_string(i));
            }
            std::string bytes = random_bytes(sizes[i], next_seed());
            std::string hash = sha1_hex(bytes);
            std::string url = std::string(RESOURCES) + "/" + hash.substr(0, 2) + "/" + hash;
            mirror_.put(GameFixture::mirror_path(url), std::move(bytes));
            if (seen.insert(hash).second) {
                fixture_.vanilla_files.push_back(
                    {"assets/objects/" + hash.substr(0, 2) + "/" + hash, hash, sizes[i], url});
            }
            if (i == 0) first = {hash, sizes[i]};
            objects_json[name] = {{"hash", hash}, {"size", sizes[i]}};
        }
        // The real index names some objects twice (same hash under two paths): one download.
        if (entries >= 2)
            objects_json["minecraft/textures/misc/duplicate.png"] = {{"hash", first.first}, {"size", first.second}};
        std::uint64_t total = 0;
        for (const auto& object : objects_json) total += object["size"].get<std::uint64_t>();
        std::string index = Json{{"objects", objects_json}}.dump();
        std::string url;
        Json ref = publish_package(index, "17.json", &url);
        fixture_.asset_index_url = url;
        fixture_.vanilla_files.push_back({"assets/indexes/17.json", ref["sha1"], index.size(), url});
        return {{"id", "17"}, {"sha1", ref["sha1"]}, {"size", ref["size"]}, {"totalSize", total}, {"url", url}};
    }

    void version_document(const Json& libraries, const Json& asset_index, const Json& client, const Json& log_file) {
        const std::string& id = options_.id;
        Json doc = {
            {"arguments", Json::parse(ARGUMENTS)},
            {"assetIndex", asset_index},
            {"assets", "17"},
            {"complianceLevel", 1},
            {"downloads",
             {{"client", client},
              // Not served: an install for the client must not fetch them.
              {"client_mappings",
               {{"sha1", std::string(40, 'a')},
                {"size", 9000000},
                {"url", std::string(PISTON_DATA) + "/v1/objects/" + std::string(40, 'a') + "/client.txt"}}},
              {"server",
               {{"sha1", std::string(40, 'b')},
                {"size", 51000000},
                {"url", std::string(PISTON_DATA) + "/v1/objects/" + std::string(40, 'b') + "/server.jar"}}}}},
            {"id", id},
            {"javaVersion", {{"component", "java-runtime-delta"}, {"majorVersion", 21}}},
            {"libraries", libraries},
            {"logging",
             {{"client",
               {{"argument", "-Dlog4j.configurationFile=${path}"}, {"file", log_file}, {"type", "log4j2-xml"}}}}},
            {"mainClass", "net.minecraft.client.main.Main"},
            {"minimumLauncherVersion", 21},
            {"releaseTime", "2024-08-08T12:24:45+00:00"},
            {"time", "2024-08-08T12:24:45+00:00"},
            {"type", "release"},
        };
        std::string text = doc.dump();
        std::string url;
        Json ref = publish_package(text, id + ".json", &url);
        fixture_.version_url = url;
        fixture_.vanilla_files.push_back({"versions/" + id + "/" + id + ".json", ref["sha1"], text.size(), url});

        Json snapshot = {{"id", fixture_.snapshot_id},
                         {"type", "snapshot"},
                         {"url", std::string(PISTON_META) + "/v1/packages/" + std::string(40, 'c') + "/" +
                                     fixture_.snapshot_id + ".json"},
                         {"time", "2024-09-01T10:00:00+00:00"},
                         {"releaseTime", "2024-09-01T10:00:00+00:00"},
                         {"sha1", std::string(40, 'c')},
                         {"complianceLevel", 1}};
        Json release = {{"id", id},
                        {"type", "release"},
                        {"url", url},
                        {"time", "2024-08-08T12:24:45+00:00"},
                        {"releaseTime", "2024-08-08T12:24:45+00:00"},
                        {"sha1", ref["sha1"]},
                        {"complianceLevel", 1}};
        Json manifest = {{"latest", {{"release", id}, {"snapshot", fixture_.snapshot_id}}},
                         {"versions", Json::array({snapshot, release})}};
        publish(std::string(PISTON_META) + "/mc/game/version_manifest_v2.json", manifest.dump());
    }

    // A runtime file: raw always, lzma unless `raw_only`; recorded when `record`.
    Json runtime_file(const std::string& path, std::string raw, bool executable, bool raw_only, bool record) {
        std::string name = path.substr(path.rfind('/') + 1);
        std::string lzma = raw_only ? std::string() : lzma_alone_compress(raw);
        RuntimeEntry entry{path, RuntimeEntry::Type::file, sha1_hex(raw), raw.size(), executable};
        Json downloads = Json::object();
        if (!raw_only) {
            std::string sha1 = sha1_hex(lzma);
            entry.lzma_url = std::string(PISTON_DATA) + "/v1/objects/" + sha1 + "/" + name;
            auto [_, size] = publish(entry.lzma_url, std::move(lzma));
            downloads["lzma"] = {{"sha1", sha1}, {"size", size}, {"url", entry.lzma_url}};
        }
        entry.raw_url = std::string(PISTON_DATA) + "/v1/objects/" + entry.sha1 + "/" + name;
        publish(entry.raw_url, std::move(raw));
        downloads["raw"] = {{"sha1", entry.sha1}, {"size", entry.size}, {"url", entry.raw_url}};
        if (record) fixture_.runtime_files.push_back(entry);
        return {{"downloads", downloads}, {"executable", executable}, {"type", "file"}};
    }

    Json runtime_directory(const std::string& path) {
        fixture_.runtime_files.push_back({path, RuntimeEntry::Type::directory});
        return {{"type", "directory"}};
    }

    void runtime() {
        fixture_.runtime_dir = "runtime/java-runtime-delta/linux/java-runtime-delta";
        // Some entries come before their directory's, as in the vendor's manifests.
        Json files = Json::object();
        files["bin/java"] = runtime_file("bin/java", std::string(JAVA_SCRIPT), true, false, true);
        files["bin"] = runtime_directory("bin");
        fixture_.runtime_files.push_back({"lib/current", RuntimeEntry::Type::link, "", 0, false, "../bin"});
        files["lib/current"] = {{"target", "../bin"}, {"type", "link"}};
        files["lib"] = runtime_directory("lib");
        files["lib/server"] = runtime_directory("lib/server");
        files["lib/server/libjvm.so"] =
            runtime_file("lib/server/libjvm.so", compressible_bytes(96 << 10, next_seed()), false, false, true);
        files["lib/modules"] =
            runtime_file("lib/modules", compressible_bytes(192 << 10, next_seed()), false, false, true);
        files["conf"] = runtime_directory("conf");
        files["conf/security"] = runtime_directory("conf/security");
        files["conf/security/java.security"] =
            runtime_file("conf/security/java.security",
                         "security.provider.1=SUN\nsecurity.provider.2=SunRsaSign\nsecurity.provider.3=SunEC\n"
                         "jdk.tls.disabledAlgorithms=SSLv3, TLSv1, TLSv1.1, RC4, DES, MD5withRSA\n",
                         false, false, true);
        files["release"] =
            runtime_file("release", "JAVA_VERSION=\"21.0.3\"\nIMPLEMENTOR=\"Microsoft\"\n", false, true, true);
        std::string linux_manifest = Json{{"files", files}}.dump();

        Json windows_files = Json::object();
        windows_files["bin"] = {{"type", "directory"}};
        windows_files["bin/javaw.exe"] =
            runtime_file("bin/javaw.exe", random_bytes(8 << 10, next_seed()), true, true, false);
        std::string windows_manifest = Json{{"files", windows_files}}.dump();

        auto listing = [](const Json& manifest) {
            return Json::array({{{"availability", {{"group", 5851}, {"progress", 100}}},
                                 {"manifest", manifest},
                                 {"version", {{"name", "21.0.3"}, {"released", "2024-04-23T14:05:50+00:00"}}}}});
        };
        Json linux_ref = publish_package(linux_manifest, "manifest.json", &fixture_.runtime_manifest_url);
        Json windows_ref = publish_package(windows_manifest, "manifest.json", nullptr);
        // Another component whose manifest is not served: only the version's own may be fetched.
        Json legacy = Json::array(
            {{{"availability", {{"group", 6513}, {"progress", 100}}},
              {"manifest",
               {{"sha1", std::string(40, 'd')},
                {"size", 140000},
                {"url", std::string(PISTON_META) + "/v1/packages/" + std::string(40, 'd') + "/manifest.json"}}},
              {"version", {{"name", "8u202"}, {"released", "2020-11-17T15:46:48+00:00"}}}}});
        Json all = {
            {"gamecore", {{"java-runtime-delta", Json::array()}}},
            {"linux", {{"java-runtime-delta", listing(linux_ref)}, {"jre-legacy", legacy}}},
            {"linux-i386", {{"java-runtime-delta", Json::array()}}},
            {"mac-os", {{"java-runtime-delta", Json::array()}}},
            {"windows-x64", {{"java-runtime-delta", listing(windows_ref)}, {"jre-legacy", legacy}}},
        };
        fixture_.runtime_list_url = std::string(PISTON_META) + std::string(RUNTIME_LIST_PATH);
        publish(fixture_.runtime_list_url, all.dump());
    }

    void fabric() {
        const std::string& id = options_.id;
        const std::string& loader = options_.fabric_loader;
        fixture_.fabric_loader = loader;
        fixture_.fabric_id = "fabric-loader-" + loader + "-" + id;
        std::string next = bump_last(loader, 1);
        fixture_.fabric_unstable_loader = (next.empty() ? loader + ".1" : next) + "-beta.1";

        auto listing_entry = [&](const std::string& version, bool stable) {
            return Json{
                {"loader",
                 {{"separator", "."},
                  {"build", 1},
                  {"maven", "net.fabricmc:fabric-loader:" + version},
                  {"version", version},
                  {"stable", stable}}},
                {"intermediary", {{"maven", "net.fabricmc:intermediary:" + id}, {"version", id}, {"stable", true}}},
                {"launcherMeta",
                 {{"version", 2},
                  {"min_java_version", 8},
                  {"mainClass",
                   {{"client", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
                    {"server", "net.fabricmc.loader.impl.launch.knot.KnotServer"}}}}}};
        };
        Json listing =
            Json::array({listing_entry(fixture_.fabric_unstable_loader, false), listing_entry(loader, true)});
        if (std::string older = bump_last(loader, -1); !older.empty()) listing.push_back(listing_entry(older, true));
        std::string meta = std::string(FABRIC_META) + "/v2/versions/loader/" + id;
        publish(meta, listing.dump());

        struct FabricLibrary {
            std::string name;
            bool with_digest;
        };
        const FabricLibrary libraries[] = {
            {"org.ow2.asm:asm:9.7.1", true},
            {"org.ow2.asm:asm-analysis:9.7.1", true},
            {"org.ow2.asm:asm-commons:9.7.1", true},
            {"org.ow2.asm:asm-tree:9.7.1", true},
            {"org.ow2.asm:asm-util:9.7.1", true},
            {"net.fabricmc:sponge-mixin:0.15.3+mixin.0.8.7", true},
            {"net.fabricmc:intermediary:" + id, false},
            {"net.fabricmc:fabric-loader:" + loader, false},
        };
        Json libs = Json::array();
        std::vector<ExpectedFile> jars;
        for (const FabricLibrary& lib : libraries) {
            std::string path = maven_path(lib.name);
            std::string url = std::string(FABRIC_MAVEN) + "/" + path;
            auto [sha1, size] = publish(url, random_bytes(rng_.log_uniform(16 << 10, 512 << 10), next_seed()));
            jars.push_back({"libraries/" + path, sha1, size, url});
            Json entry = {{"name", lib.name}, {"url", std::string(FABRIC_MAVEN) + "/"}};
            if (lib.with_digest) {
                entry["sha1"] = sha1;
                entry["size"] = size;
            }
            libs.push_back(std::move(entry));
        }
        Json profile = {
            {"id", fixture_.fabric_id},
            {"inheritsFrom", id},
            {"releaseTime", "2024-09-10T08:00:00+0000"},
            {"time", "2024-09-10T08:00:00+0000"},
            {"type", "release"},
            {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
            {"arguments", {{"game", Json::array()}, {"jvm", {"-DFabricMcEmu= net.minecraft.client.main.Main "}}}},
            {"libraries", libs},
        };
        std::string text = profile.dump();
        std::string url = meta + "/" + loader + "/profile/json";
        auto [sha1, size] = publish(url, text);
        fixture_.fabric_files.push_back(
            {"versions/" + fixture_.fabric_id + "/" + fixture_.fabric_id + ".json", sha1, size, url});
        fixture_.fabric_files.insert(fixture_.fabric_files.end(), jars.begin(), jars.end());
        fixture_.fabric_superseded.push_back("libraries/" + maven_path("org.ow2.asm:asm:9.6"));
    }

    GameMirror& mirror_;
    const GameOptions& options_;
    Rng rng_;
    std::uint64_t files_ = 0;
    GameFixture fixture_;
};

}  // namespace

std::string GameFixture::mirror_path(std::string_view url) {
    for (const HostPrefix& host : HOSTS) {
        if (url.starts_with(host.url) && (url.size() == host.url.size() || url[host.url.size()] == '/')) {
            return std::string(host.mirror) + std::string(url.substr(host.url.size()));
        }
    }
    throw std::invalid_argument("no mirror for " + std::string(url));
}

GameFixture make_game(GameMirror& mirror, const GameOptions& options) { return Builder(mirror, options).build(); }

namespace {

// Runs an initialised coder over all of `input` and ends it.
std::string lzma_run(lzma_stream& stream, std::string_view input, const char* what) {
    stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    stream.avail_in = input.size();
    std::string out;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) {
            lzma_end(&stream);
            throw std::runtime_error(std::string(what) + " " + std::to_string(ret));
        }
    }
    lzma_end(&stream);
    return out;
}

}  // namespace

std::string lzma_alone_compress(std::string_view raw) {
    lzma_options_lzma options;
    // A small preset: the files are small and the encoder's memory grows with the dictionary.
    if (lzma_lzma_preset(&options, 1) != 0) throw std::runtime_error("lzma preset");
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
    return lzma_run(stream, raw, "lzma encode");
}

std::string lzma_alone_decompress(std::string_view packed) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) throw std::runtime_error("lzma_alone_decoder");
    return lzma_run(stream, packed, "lzma decode");
}

std::string sha1_hex(std::string_view bytes) { return platform::to_hex(platform::sha1(platform::as_bytes(bytes))); }

}  // namespace quill::test
