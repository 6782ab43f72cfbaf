/*
 * Unit tests for version documents. parse_version turns JSON text into a Version, library_files
 * picks the files one Environment needs, arguments_for filters rule-guarded argument lists, and
 * resolve_version merges a document with those it inherits from through a loader callback. The
 * helpers beneath them are tested by table: rules_allow, Maven names and safe paths. Three
 * embedded documents cover a current game document, an old one with per-OS natives and one
 * argument string, and a loader profile that inherits from the first. The last tests check that
 * malformed, unsafe or oversized documents are refused with messages naming the JSON path that
 * failed.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/version.hpp"

namespace quill::install {
namespace {

// A 1.21.1-shaped document cut down to one library of each kind and the rule objects of its
// argument lists.
const char* VANILLA = R"({
  "arguments": {
    "game": ["--username", "${auth_player_name}", "--version", "${version_name}",
      {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
      {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
       "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
      {"rules": [{"action": "allow", "features": {"has_quick_plays_support": true}}],
       "value": ["--quickPlayPath", "${quickPlayPath}"]}],
    "jvm": [
      {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
      {"rules": [{"action": "allow", "os": {"name": "windows"}}],
       "value": "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"},
      {"rules": [{"action": "allow", "os": {"arch": "x86"}}], "value": "-Xss1M"},
      "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"]
  },
  "assetIndex": {"id": "17", "sha1": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "size": 448666, "totalSize": 805509775,
                 "url": "https://piston-meta.mojang.com/v1/packages/aaaa/17.json"},
  "assets": "17",
  "downloads": {
    "client": {"sha1": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "size": 26836906,
               "url": "https://piston-data.mojang.com/v1/objects/bbbb/client.jar"},
    "server": {"sha1": "cccccccccccccccccccccccccccccccccccccccc", "size": 51627615,
               "url": "https://piston-data.mojang.com/v1/objects/cccc/server.jar"}
  },
  "id": "1.21.1",
  "javaVersion": {"component": "java-runtime-delta", "majorVersion": 21},
  "libraries": [
    {"downloads": {"artifact": {"path": "com/mojang/logging/1.2.7/logging-1.2.7.jar",
       "sha1": "1111111111111111111111111111111111111111", "size": 15517,
       "url": "https://libraries.minecraft.net/com/mojang/logging/1.2.7/logging-1.2.7.jar"}},
     "name": "com.mojang:logging:1.2.7"},
    {"downloads": {"artifact": {"path": "org/ow2/asm/asm/9.3/asm-9.3.jar",
       "sha1": "2222222222222222222222222222222222222222", "size": 122227,
       "url": "https://libraries.minecraft.net/org/ow2/asm/asm/9.3/asm-9.3.jar"}},
     "name": "org.ow2.asm:asm:9.3"},
    {"downloads": {"artifact": {"path": "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar",
       "sha1": "3333333333333333333333333333333333333333", "size": 110704,
       "url": "https://libraries.minecraft.net/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar"}},
     "name": "org.lwjgl:lwjgl:3.3.3:natives-linux", "rules": [{"action": "allow", "os": {"name": "linux"}}]},
    {"downloads": {"artifact": {"path": "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-windows.jar",
       "sha1": "4444444444444444444444444444444444444444", "size": 165442,
       "url": "https://libraries.minecraft.net/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-windows.jar"}},
     "name": "org.lwjgl:lwjgl:3.3.3:natives-windows", "rules": [{"action": "allow", "os": {"name": "windows"}}]},
    {"downloads": {"artifact": {"path": "org/lwjgl/lwjgl-jemalloc/3.3.3/lwjgl-jemalloc-3.3.3.jar",
       "sha1": "5555555555555555555555555555555555555555", "size": 46012,
       "url": "https://libraries.minecraft.net/org/lwjgl/lwjgl-jemalloc/3.3.3/lwjgl-jemalloc-3.3.3.jar"}},
     "name": "org.lwjgl:lwjgl-jemalloc:3.3.3",
     "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}]}
  ],
  "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}",
    "file": {"id": "client-1.12.xml", "sha1": "6666666666666666666666666666666666666666", "size": 888,
             "url": "https://piston-data.mojang.com/v1/objects/6666/client-1.12.xml"},
    "type": "log4j2-xml"}},
  "mainClass": "net.minecraft.client.main.Main",
  "releaseTime": "2024-08-08T12:24:45+00:00",
  "time": "2024-08-08T12:24:45+00:00",
  "type": "release"
})";

// An old document: natives by os name, ${arch}, extract rules, one string of game arguments.
const char* OLD = R"({
  "id": "1.8.9",
  "minecraftArguments": "--username ${auth_player_name} --version ${version_name}",
  "libraries": [
    {"name": "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209",
     "natives": {"linux": "natives-linux", "windows": "natives-windows", "osx": "natives-osx"},
     "extract": {"exclude": ["META-INF/"]},
     "downloads": {"classifiers": {
       "natives-linux": {"path": "org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209-natives-linux.jar",
         "sha1": "7777777777777777777777777777777777777777", "size": 578680, "url": "https://libraries.minecraft.net/l"},
       "natives-windows": {"path": "org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209-natives-windows.jar",
         "sha1": "8888888888888888888888888888888888888888", "size": 613748, "url": "https://libraries.minecraft.net/w"}}}},
    {"name": "tv.twitch:twitch-platform:6.5",
     "natives": {"windows": "natives-windows-${arch}"},
     "extract": {"exclude": ["META-INF/"]},
     "downloads": {
       "artifact": {"path": "tv/twitch/twitch-platform/6.5/twitch-platform-6.5.jar",
         "sha1": "9999999999999999999999999999999999999999", "size": 4882, "url": "https://libraries.minecraft.net/t"},
       "classifiers": {
         "natives-windows-32": {"path": "tv/twitch/twitch-platform/6.5/twitch-platform-6.5-natives-windows-32.jar",
           "sha1": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "size": 474225, "url": "https://libraries.minecraft.net/32"},
         "natives-windows-64": {"path": "tv/twitch/twitch-platform/6.5/twitch-platform-6.5-natives-windows-64.jar",
           "sha1": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "size": 580098, "url": "https://libraries.minecraft.net/64"}}}},
    {"name": "java3d:vecmath:1.5.2",
     "downloads": {"artifact": {"sha1": "cccccccccccccccccccccccccccccccccccccccc", "size": 318956,
                                "url": "https://libraries.minecraft.net/java3d/vecmath/1.5.2/vecmath-1.5.2.jar"}}}
  ]
})";

// A Fabric loader profile: libraries by Maven name and repository, one of them newer than the
// game's own copy.
const char* FABRIC = R"({
  "id": "fabric-loader-0.16.9-1.21.1",
  "inheritsFrom": "1.21.1",
  "releaseTime": "2024-11-20T10:00:00+0000",
  "type": "release",
  "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
  "arguments": {"game": [], "jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "]},
  "libraries": [
    {"name": "org.ow2.asm:asm:9.7.1", "url": "https://maven.fabricmc.net/",
     "sha1": "F0ED132A49244B042CD0E15702AB9F2CE3CC8436", "size": 126093},
    {"name": "net.fabricmc:intermediary:1.21.1", "url": "https://maven.fabricmc.net"},
    {"name": "net.fabricmc:fabric-loader:0.16.9"}
  ]
})";

// The result is returned even when parsing fails, so the caller's ASSERT_TRUE stops the test,
// while the EXPECT here prints the error message.
Result<Version> parse_ok(const char* text) {
    auto v = parse_version(text);
    EXPECT_TRUE(v) << v.error().message();
    return v;
}

// Local paths in the order library_files returned them.
std::vector<std::string> paths(const std::vector<LibraryFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.file.path);
    return out;
}

// Only OS name and architecture are set. Features, version and bits keep their defaults.
Environment env_for(std::string os, std::string arch = "x86_64") {
    Environment env;
    env.os_name = std::move(os);
    env.os_arch = std::move(arch);
    return env;
}

TEST(ParseVersion, ReadsTheVanillaDocument) {
    auto v = parse_ok(VANILLA);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->id, "1.21.1");
    EXPECT_EQ(v->type, "release");
    EXPECT_EQ(v->main_class, "net.minecraft.client.main.Main");
    EXPECT_EQ(v->assets, "17");
    EXPECT_EQ(v->release_time, "2024-08-08T12:24:45+00:00");
    EXPECT_TRUE(v->inherits_from.empty());
    EXPECT_TRUE(v->has_arguments);
    ASSERT_TRUE(v->client);
    // The client jar's local path is built from the id as versions/<id>/<id>.jar, since the
    // document gives no path for it.
    EXPECT_EQ(*v->client,
              (FileRef{"versions/1.21.1/1.21.1.jar", "https://piston-data.mojang.com/v1/objects/bbbb/client.jar",
                       "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 26836906}));
    ASSERT_TRUE(v->asset_index);
    EXPECT_EQ(v->asset_index->id, "17");
    EXPECT_EQ(v->asset_index->sha1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");  // lowered
    EXPECT_EQ(v->asset_index->size, 448666u);
    EXPECT_EQ(v->asset_index->total_size, 805509775u);
    ASSERT_TRUE(v->java_version);
    EXPECT_EQ(v->java_version->component, "java-runtime-delta");
    EXPECT_EQ(v->java_version->major_version, 21u);
    ASSERT_TRUE(v->logging);
    // The logging file's path is built from its id under log_configs/.
    EXPECT_EQ(v->logging->file.path, "log_configs/client-1.12.xml");
    EXPECT_EQ(v->logging->argument, "-Dlog4j.configurationFile=${path}");
    EXPECT_EQ(v->logging->type, "log4j2-xml");
    ASSERT_EQ(v->libraries.size(), 5u);
    // The third library's name carries a classifier, and its extension defaults to jar.
    EXPECT_EQ(v->libraries[2].maven, (MavenName{"org.lwjgl", "lwjgl", "3.3.3", "natives-linux", "jar"}));
    // A rule object counts as one entry however many values it holds: 4 strings plus 3 objects
    // give 7 game entries, and 3 objects plus 3 strings give 6 jvm entries.
    EXPECT_EQ(v->game_arguments.size(), 7u);
    EXPECT_EQ(v->jvm_arguments.size(), 6u);
}

TEST(LibraryFiles, RulesPickTheNativesOfEachSystem) {
    auto v = parse_ok(VANILLA);
    ASSERT_TRUE(v);
    const std::string logging = "com/mojang/logging/1.2.7/logging-1.2.7.jar";
    const std::string asm_jar = "org/ow2/asm/asm/9.3/asm-9.3.jar";
    const std::string jemalloc = "org/lwjgl/lwjgl-jemalloc/3.3.3/lwjgl-jemalloc-3.3.3.jar";
    struct Case {
        const char* os;
        std::vector<std::string> want;
    };
    // The windows natives are dropped on linux because their only rule allows windows. The result
    // keeps document order.
    const Case cases[] = {
        {"linux", {logging, asm_jar, "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar", jemalloc}},
        {"windows", {logging, asm_jar, "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-windows.jar", jemalloc}},
        {"osx", {logging, asm_jar}},  // allowed, then disallowed: the last matching rule decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        auto files = library_files(*v, env_for(c.os));
        ASSERT_TRUE(files) << files.error().message();
        EXPECT_EQ(paths(*files), c.want);
        // Since 1.19 natives are plain jars: the game unpacks them itself.
        for (const auto& f : *files) EXPECT_FALSE(f.native);
    }
}

TEST(ArgumentsFor, OsArchAndFeatureRules) {
    auto v = parse_ok(VANILLA);
    ASSERT_TRUE(v);
    const std::vector<std::string> common = {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), common.begin(), common.end());
        return head;
    };
    // Plain linux on x86_64 matches none of the guarded values.
    EXPECT_EQ(arguments_for(v->jvm_arguments, env_for("linux")), common);
    EXPECT_EQ(arguments_for(v->jvm_arguments, env_for("osx", "aarch64")), with({"-XstartOnFirstThread"}));
    EXPECT_EQ(
        arguments_for(v->jvm_arguments, env_for("windows", "x86")),
        with({"-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump", "-Xss1M"}));
    // i686 counts as x86.
    EXPECT_EQ(arguments_for(v->jvm_arguments, env_for("linux", "i686")), with({"-Xss1M"}));

    Environment env;
    // A default Environment has no features set, so all three feature-guarded game arguments are
    // dropped.
    EXPECT_EQ(arguments_for(v->game_arguments, env),
              (std::vector<std::string>{"--username", "${auth_player_name}", "--version", "${version_name}"}));
    // has_custom_resolution adds the width and height values. is_demo_user false and quick play
    // unset both leave their arguments out.
    env.features = {{"has_custom_resolution", true}, {"is_demo_user", false}};
    EXPECT_EQ(arguments_for(v->game_arguments, env),
              (std::vector<std::string>{"--username", "${auth_player_name}", "--version", "${version_name}", "--width",
                                        "${resolution_width}", "--height", "${resolution_height}"}));
}

TEST(LibraryFiles, OldNativesByOsWithArchAndExtract) {
    auto v = parse_ok(OLD);
    ASSERT_TRUE(v);
    // The old document has no arguments object, and its game arguments stay one unsplit string.
    EXPECT_FALSE(v->has_arguments);
    EXPECT_EQ(v->minecraft_arguments, "--username ${auth_player_name} --version ${version_name}");
    // An artifact without a path lives where its name puts it.
    ASSERT_TRUE(v->libraries[2].artifact);
    EXPECT_EQ(v->libraries[2].artifact->path, "java3d/vecmath/1.5.2/vecmath-1.5.2.jar");

    auto linux_files = library_files(*v, env_for("linux"));
    ASSERT_TRUE(linux_files) << linux_files.error().message();
    // Three files on linux: the lwjgl natives, twitch's plain artifact and vecmath.
    ASSERT_EQ(linux_files->size(), 3u);
    const auto& native = (*linux_files)[0];
    EXPECT_EQ(
        native.file.path,
        "org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209-natives-linux.jar");
    EXPECT_TRUE(native.native);
    EXPECT_TRUE(native.extract);
    EXPECT_EQ(native.extract_exclude, std::vector<std::string>{"META-INF/"});
    // The key is group:artifact:classifier without the version, so different versions of one
    // library share a key.
    EXPECT_EQ(native.key, "org.lwjgl.lwjgl:lwjgl-platform:natives-linux");
    EXPECT_FALSE((*linux_files)[1].native);  // twitch's artifact; it has no linux natives
    EXPECT_EQ((*linux_files)[1].key, "tv.twitch:twitch-platform");

    Environment windows32 = env_for("windows", "x86");
    // bits fills ${arch} in the natives classifier, giving natives-windows-32. Twitch's artifact
    // comes before its natives.
    windows32.bits = 32;
    auto windows_files = library_files(*v, windows32);
    ASSERT_TRUE(windows_files) << windows_files.error().message();
    EXPECT_EQ(
        paths(*windows_files),
        (std::vector<std::string>{
            "org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209-natives-windows.jar",
            "tv/twitch/twitch-platform/6.5/twitch-platform-6.5.jar",
            "tv/twitch/twitch-platform/6.5/twitch-platform-6.5-natives-windows-32.jar",
            "java3d/vecmath/1.5.2/vecmath-1.5.2.jar"}));

    auto osx = library_files(*v, env_for("osx"));
    // The osx natives are named but no classifier download exists for natives-osx, so the whole
    // call fails with that library named.
    ASSERT_FALSE(osx);
    EXPECT_EQ(osx.error().message(),
              "library org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209: no download for natives classifier "
              "natives-osx");
}

TEST(LibraryFiles, SamePathOnce) {
    auto v = parse_version(R"({"id": "x", "libraries": [
        {"name": "g:a:1", "url": "https://one.example/"},
        {"name": "g:a:1", "url": "https://two.example/"}]})");
    ASSERT_TRUE(v) << v.error().message();
    auto files = library_files(*v, Environment{});
    ASSERT_TRUE(files);
    // Both entries map to the same path, and only the first is kept.
    ASSERT_EQ(files->size(), 1u);
    // With no artifact given, the URL is the repository base followed by the Maven path.
    EXPECT_EQ((*files)[0].file.url, "https://one.example/g/a/1/a-1.jar");
}

// Loads documents from a table by id, recording the order asked.
struct Store {
    std::map<std::string, std::string> documents;
    std::vector<std::string> asked;

    // Records every id asked for, including ones it cannot find. An unknown id fails with
    // NotFound.
    Result<Version> operator()(std::string_view id) {
        asked.emplace_back(id);
        auto it = documents.find(std::string(id));
        if (it == documents.end()) return fail(ErrorKind::NotFound, "no version {}", id);
        return parse_version(it->second);
    }
};

TEST(ResolveVersion, FabricOverVanilla) {
    Store store{.documents = {{"1.21.1", VANILLA}, {"fabric-loader-0.16.9-1.21.1", FABRIC}}};
    // std::ref passes the Store itself, so its asked list records the calls made during the
    // resolve.
    auto v = resolve_version("fabric-loader-0.16.9-1.21.1", std::ref(store));
    ASSERT_TRUE(v) << v.error().message();
    // The child is loaded first, then its parent.
    EXPECT_EQ(store.asked, (std::vector<std::string>{"fabric-loader-0.16.9-1.21.1", "1.21.1"}));
    EXPECT_EQ(v->id, "fabric-loader-0.16.9-1.21.1");
    EXPECT_EQ(v->main_class, "net.fabricmc.loader.impl.launch.knot.KnotClient");
    // The merged result no longer names a parent.
    EXPECT_TRUE(v->inherits_from.empty());
    // Assets, client jar and java version come from the parent, since the profile has none.
    EXPECT_EQ(v->assets, "17");
    ASSERT_TRUE(v->client);  // the game's jar, where the game keeps it
    EXPECT_EQ(v->client->path, "versions/1.21.1/1.21.1.jar");
    ASSERT_TRUE(v->java_version);
    EXPECT_EQ(v->java_version->major_version, 21u);

    std::vector<std::string> names;
    for (const auto& lib : v->libraries) names.push_back(lib.name);
    // The child's libraries come first, then the parent's. The parent's asm 9.3 is dropped because
    // the child's asm 9.7.1 has the same key, org.ow2.asm:asm. Natives are not filtered here,
    // since rules apply later in library_files.
    EXPECT_EQ(names,
              (std::vector<std::string>{"org.ow2.asm:asm:9.7.1", "net.fabricmc:intermediary:1.21.1",
                                        "net.fabricmc:fabric-loader:0.16.9", "com.mojang:logging:1.2.7",
                                        "org.lwjgl:lwjgl:3.3.3:natives-linux", "org.lwjgl:lwjgl:3.3.3:natives-windows",
                                        "org.lwjgl:lwjgl-jemalloc:3.3.3"}));
    // Repository libraries: the base plus the Maven path, a missing '/' supplied, the default
    // repository when none is named, and the entry's own digest.
    ASSERT_TRUE(v->libraries[0].artifact);
    EXPECT_EQ(*v->libraries[0].artifact, (FileRef{"org/ow2/asm/asm/9.7.1/asm-9.7.1.jar",
                                                  "https://maven.fabricmc.net/org/ow2/asm/asm/9.7.1/asm-9.7.1.jar",
                                                  "f0ed132a49244b042cd0e15702ab9f2ce3cc8436", 126093}));
    EXPECT_EQ(v->libraries[1].artifact->url,
              "https://maven.fabricmc.net/net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar");
    // No repository named, so the default libraries host is used.
    EXPECT_EQ(v->libraries[2].artifact->url,
              "https://libraries.minecraft.net/net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar");
    EXPECT_EQ(v->libraries[2].artifact->sha1, "");
    // With no digest or size in the entry, sha1 is empty and size is unset.
    EXPECT_FALSE(v->libraries[2].artifact->size);

    // The parent's jvm list comes first and the child's is appended. With a default Environment,
    // the parent's OS- and arch-guarded values are not kept.
    auto jvm = arguments_for(v->jvm_arguments, Environment{});
    EXPECT_EQ(jvm, (std::vector<std::string>{"-Djava.library.path=${natives_directory}", "-cp", "${classpath}",
                                             "-DFabricMcEmu= net.minecraft.client.main.Main "}));
}

TEST(ResolveVersion, RefusesLoopsAndDeepChains) {
    // Builds a minimal document, with inheritsFrom only when a parent is given.
    auto link = [](const std::string& id, const std::string& parent) {
        return parent.empty() ? fmt::format(R"({{"id": "{}"}})", id)
                              : fmt::format(R"({{"id": "{}", "inheritsFrom": "{}"}})", id, parent);
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> documents;
        const char* start;
        const char* want;  // nullptr: resolves
    };
    std::map<std::string, std::string> chain9, chain8;
    // Nine documents from 1 to 9 are one more than the depth allowed. The eight-document chain
    // resolves.
    for (int i = 1; i <= 9; ++i)
        chain9[std::to_string(i)] = link(std::to_string(i), i < 9 ? std::to_string(i + 1) : "");
    for (int i = 1; i <= 8; ++i)
        chain8[std::to_string(i)] = link(std::to_string(i), i < 8 ? std::to_string(i + 1) : "");
    // A loop error names the first id seen twice: a→b→c→b reports b.
    const Case cases[] = {
        {"self", {{"a", link("a", "a")}}, "a", "version inheritance loop at a"},
        {"two",
         {{"a", link("a", "b")}, {"b", link("b", "c")}, {"c", link("c", "b")}},
         "a",
         "version inheritance loop at b"},
        {"nine documents", chain9, "1", "version inheritance deeper than 8"},
        {"eight documents", chain8, "1", nullptr},
        {"missing parent", {{"a", link("a", "b")}}, "a", "no version b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store{.documents = c.documents};
        auto v = resolve_version(c.start, std::ref(store));
        if (c.want == nullptr) {
            EXPECT_TRUE(v) << v.error().message();
            continue;
        }
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message(), c.want);
    }
    Store missing;
    auto v = resolve_version("a", std::ref(missing));
    ASSERT_FALSE(v);
    // A loader error is passed through with its own kind.
    EXPECT_TRUE(v.error().is(ErrorKind::NotFound));  // the loader's error as it is
}

TEST(RulesAllow, LastMatchingRuleDecides) {
    auto os = [](const char* name) {
        Rule r;
        r.os_name = name;
        return r;
    };
    auto disallow = [](Rule r) {
        r.allow = false;
        return r;
    };
    Rule any;
    Rule x86;
    x86.os_arch = "x86";
    Rule windows10;
    windows10.os_name = "windows";
    windows10.os_version = "^10\\.";
    Rule bad_regex;
    bad_regex.os_version = "([";
    // Both would match windows 10; the patterns a document may use are bounded instead.
    Rule counted;
    // A counted repetition is refused as a pattern, so it never matches.
    counted.os_version = "^10{1}\\.";
    Rule overlong;
    overlong.os_version = "";
    while (overlong.os_version->size() <= MAX_RULE_REGEX) *overlong.os_version += "(?:)";
    *overlong.os_version += "^10\\.";
    Rule demo;
    demo.features = {{"is_demo_user", true}};
    Rule not_demo;
    not_demo.features = {{"is_demo_user", false}};

    Environment linux64 = env_for("linux");
    Environment linux32 = env_for("linux", "i386");
    Environment win10 = env_for("windows");
    // The version pattern is searched in the OS version string: ^10\. matches 10.0.19045 but not
    // 6.1.
    win10.os_version = "10.0.19045";
    Environment win7 = env_for("windows");
    win7.os_version = "6.1";
    Environment demo_env;
    demo_env.features["is_demo_user"] = true;

    struct Case {
        const char* name;
        std::vector<Rule> rules;
        Environment env;
        bool want;
    };
    // A rule list with no rules allows. Otherwise the last matching rule decides, and if none
    // matches the result is false. x86 covers i386, i686 and x86 but not x86_64. Other
    // architectures compare by name. A feature required to be false also matches when the feature
    // is unset.
    const Case cases[] = {
        {"no rules", {}, linux64, true},
        {"allow", {any}, linux64, true},
        {"only osx, on linux", {os("osx")}, linux64, false},
        {"allow then disallow osx, on linux", {any, disallow(os("osx"))}, linux64, true},
        {"allow then disallow osx, on osx", {any, disallow(os("osx"))}, env_for("osx"), false},
        {"disallow then allow: last wins", {disallow(any), os("linux")}, linux64, true},
        {"x86 on x86_64", {x86}, linux64, false},
        {"x86 on i386", {x86}, linux32, true},
        {"x86 on i686", {x86}, env_for("linux", "i686"), true},
        {"x86 on x86", {x86}, env_for("windows", "x86"), true},
        {"other arch by name",
         {[] {
             Rule r;
             r.os_arch = "arm64";
             return r;
         }()},
         env_for("osx", "arm64"),
         true},
        {"version regex searched", {windows10}, win10, true},
        {"version regex fails", {windows10}, win7, false},
        {"bad regex never matches", {bad_regex}, win10, false},
        {"counted repetition never matches", {counted}, win10, false},
        {"overlong regex never matches", {overlong}, win10, false},
        {"feature set", {demo}, demo_env, true},
        {"feature unset is false", {demo}, linux64, false},
        {"feature false matches unset", {not_demo}, linux64, true},
        {"feature false against set", {not_demo}, demo_env, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rules_allow(c.rules, c.env), c.want);
    }
}

TEST(MavenName, PartsPathsAndKeys) {
    struct Case {
        const char* name;
        const char* path;  // nullptr: refused
        const char* key;
    };
    // The path is the group with dots turned into slashes, then artifact, version and
    // artifact-version[-classifier].extension. @ sets the extension, which is jar by default. The
    // key drops the version.
    const Case cases[] = {
        {"org.lwjgl:lwjgl:3.3.3", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar", "org.lwjgl:lwjgl"},
        {"org.lwjgl:lwjgl:3.3.3:natives-linux", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar",
         "org.lwjgl:lwjgl:natives-linux"},
        {"de.oceanlabs.mcp:mcp_config:1.21.1-20240808.144430@zip",
         "de/oceanlabs/mcp/mcp_config/1.21.1-20240808.144430/mcp_config-1.21.1-20240808.144430.zip",
         "de.oceanlabs.mcp:mcp_config"},
        {"g:a:1+build.3:c@tar.gz", "g/a/1+build.3/a-1+build.3-c.tar.gz", "g:a:c"},
        {"g:a", nullptr, nullptr},
        {"g:a:1:c:d", nullptr, nullptr},
        {"g::1", nullptr, nullptr},
        {"g:a:1:", nullptr, nullptr},
        {"g:a:1@", nullptr, nullptr},
        {"..:a:1", nullptr, nullptr},
        {"g..h:a:1", nullptr, nullptr},
        {".g:a:1", nullptr, nullptr},
        {"g:..:1", nullptr, nullptr},
        {"g:a:..", nullptr, nullptr},
        {"g/h:a:1", nullptr, nullptr},
        {"g:a\\b:1", nullptr, nullptr},
        {"C::a:1", nullptr, nullptr},
        {"g:a:${version}", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = parse_maven_name(c.name);
        if (c.path == nullptr) {
            EXPECT_FALSE(name) << maven_path(*name);
            continue;
        }
        ASSERT_TRUE(name) << name.error().message();
        EXPECT_EQ(maven_path(*name), c.path);
        EXPECT_EQ(maven_key(*name), c.key);
    }
}

TEST(SafeRelativePath, Table) {
    struct Case {
        std::string path;
        bool safe;
    };
    // A safe path is relative, uses only '/', has no empty, '.' or '..' component, no NUL byte and
    // no drive prefix. '..' inside a longer name is allowed.
    const Case cases[] = {
        {"minecraft/sounds/ambient/cave/cave1.ogg", true},
        {"bin/java", true},
        {"a..b/c", true},
        {"", false},
        {"..", false},
        {"a/../b", false},
        {"a/..", false},
        {"./a", false},
        {"/etc/passwd", false},
        {"a//b", false},
        {"a/", false},
        {"a\\b", false},
        {"..\\..\\x", false},
        {std::string("a\0b", 3), false},
        {"C:/Windows", false},
        {"c:x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_safe_relative_path(c.path), c.safe);
    }
    // A single component must not contain '/' or be '..'.
    EXPECT_TRUE(is_safe_component("1.21.1"));
    EXPECT_FALSE(is_safe_component("a/b"));
    EXPECT_FALSE(is_safe_component(".."));
}

TEST(ParseVersion, RefusesBadDocuments) {
    const std::string sha_a(40, 'a');
    struct Case {
        const char* name;
        std::string json;
        const char* want;
    };
    // Each message starts with "Failed to read JSON:" followed by the JSON path that failed. A
    // nullptr want only requires refusal.
    const Case cases[] = {
        {"not json", "{", nullptr},
        {"no id", R"({"type": "release"})", R"(Failed to read JSON: missing key "id")"},
        {"id climbs", R"({"id": ".."})", R"(Failed to read JSON: id: ".." is not a safe file name)"},
        {"id has a slash", R"({"id": "a/b"})", R"(Failed to read JSON: id: "a/b" is not a safe file name)"},
        {"id absolute", R"({"id": "/tmp"})", R"(Failed to read JSON: id: "/tmp" is not a safe file name)"},
        {"id backslash", R"({"id": "a\\b"})", R"(Failed to read JSON: id: "a\b" is not a safe file name)"},
        {"id drive", R"({"id": "C:"})", R"(Failed to read JSON: id: "C:" is not a safe file name)"},
        {"id NUL", R"({"id": "a\u0000"})", nullptr},
        {"inheritsFrom climbs", R"({"id": "x", "inheritsFrom": "../y"})",
         R"(Failed to read JSON: inheritsFrom: "../y" is not a safe file name)"},
        {"library name climbs", R"({"id": "x", "libraries": [{"name": "g:..:1"}]})",
         R"(Failed to read JSON: libraries[0].name: maven name "g:..:1": unsafe path)"},
        {"library name short", R"({"id": "x", "libraries": [{"name": "g:a"}]})",
         R"(Failed to read JSON: libraries[0].name: maven name "g:a": expected group:artifact:version[:classifier][@extension])"},
        {"artifact path climbs",
         R"({"id": "x", "libraries": [{"name": "g:a:1", "downloads": {"artifact": {"path": "../../.bashrc", "url": "u"}}}]})",
         R"(Failed to read JSON: libraries[0].downloads.artifact.path: unsafe path "../../.bashrc")"},
        {"classifier path absolute",
         R"({"id": "x", "libraries": [{"name": "g:a:1", "downloads": {"classifiers": {"n": {"path": "/n.jar", "url": "u"}}}}]})",
         R"(Failed to read JSON: libraries[0].downloads.classifiers.n.path: unsafe path "/n.jar")"},
        {"client sha1 short", R"({"id": "x", "downloads": {"client": {"url": "u", "sha1": "abc", "size": 1}}})",
         R"(Failed to read JSON: downloads.client.sha1: sha1 is not 40 hex digits)"},
        {"unknown action", R"({"id": "x", "libraries": [{"name": "g:a:1", "rules": [{"action": "maybe"}]}]})",
         R"(Failed to read JSON: libraries[0].rules[0].action: unknown action "maybe")"},
        {"feature not a boolean",
         R"({"id": "x", "arguments": {"game": [{"rules": [{"action": "allow", "features": {"f": 1}}], "value": "v"}]}})",
         R"(Failed to read JSON: arguments.game[0].rules[0].features.f: expected a boolean, found an integer)"},
        {"argument value missing", R"({"id": "x", "arguments": {"jvm": [{"rules": []}]}})",
         R"(Failed to read JSON: missing key "arguments.jvm[0].value")"},
        {"argument a number", R"({"id": "x", "arguments": {"jvm": [7]}})",
         R"(Failed to read JSON: arguments.jvm[0]: expected an object, found an integer)"},
        {"logging id climbs",
         R"({"id": "x", "logging": {"client": {"argument": "a", "type": "t", "file": {"id": "../l.xml", "url": "u"}}}})",
         R"(Failed to read JSON: logging.client.file.id: "../l.xml" is not a safe file name)"},
        {"asset index id climbs",
         R"({"id": "x", "assetIndex": {"id": "../17", "sha1": ")" + sha_a + R"(", "size": 1, "url": "u"}})",
         R"(Failed to read JSON: assetIndex.id: "../17" is not a safe file name)"},
        {"java component climbs", R"({"id": "x", "javaVersion": {"component": "..", "majorVersion": 21}})",
         R"(Failed to read JSON: javaVersion.component: ".." is not a safe file name)"},
        {"java major too big", R"({"id": "x", "javaVersion": {"component": "j", "majorVersion": 4294967296}})",
         R"(Failed to read JSON: javaVersion.majorVersion: integer 4294967296 out of range)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parse_version(c.json);
        ASSERT_FALSE(v);
        if (c.want != nullptr) {
            EXPECT_EQ(v.error().message(), c.want);
        }
    }
}

TEST(ParseVersion, Bounds) {
    std::string libraries = R"({"id": "x", "libraries": [)";
    // i runs from 0 to MAX_LIBRARIES inclusive, giving one library over the limit. The message
    // shows the limit is 5000.
    for (std::size_t i = 0; i <= MAX_LIBRARIES; ++i) libraries += std::string(i ? "," : "") + R"({"name": "g:a:1"})";
    libraries += "]}";
    auto v = parse_version(libraries);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "Failed to read JSON: more than 5000 libraries");
    // Exceeding a bound fails with the TooLarge kind.
    EXPECT_TRUE(v.error().is(ErrorKind::TooLarge));

    // Arguments count across both lists, an argument per value.
    std::string arguments = R"({"id": "x", "arguments": {"game": [)";
    for (std::size_t i = 0; i < MAX_ARGUMENTS / 2; ++i) arguments += std::string(i ? "," : "") + R"("a")";
    arguments += R"(], "jvm": [{"value": [)";
    // MAX_ARGUMENTS/2 game strings plus MAX_ARGUMENTS/2 + 1 values in one jvm object give one over
    // the limit (5000 + 5001). Unlike entries, each value inside an object counts here.
    for (std::size_t i = 0; i <= MAX_ARGUMENTS / 2; ++i) arguments += std::string(i ? "," : "") + R"("b")";
    arguments += "]}]}}";
    v = parse_version(arguments);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "Failed to read JSON: more than 10000 arguments");

    // 4 << 20 is 4194304 bytes in one string, refused as TooLarge.
    std::string huge = R"({"id": "x", "type": ")" + std::string(4 << 20, 'a') + R"("})";
    v = parse_version(huge);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(ErrorKind::TooLarge));
}

}  // namespace
}  // namespace quill::install
