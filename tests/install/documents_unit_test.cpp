#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/documents.hpp"

namespace quill::install {
namespace {

const std::string SHA_A(40, 'a');
const std::string SHA_B(40, 'b');

TEST(AssetIndex, ReadsObjectsAndFlags) {
    auto index = parse_asset_index(R"({"objects": {
        "minecraft/sounds/ambient/cave/cave1.ogg": {"hash": "C0FFEE00112233445566778899AABBCCDDEEFF00", "size": 24659},
        "icons/icon_16x16.png": {"hash": "bdf48ef6b5d0d23bbb02e17d04865216179f510a", "size": 3665}},
      "virtual": true})");
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_TRUE(index->is_virtual);
    EXPECT_FALSE(index->map_to_resources);
    ASSERT_EQ(index->objects.size(), 2u);
    EXPECT_EQ(index->objects[0].name, "icons/icon_16x16.png");
    EXPECT_EQ(index->objects[1].name, "minecraft/sounds/ambient/cave/cave1.ogg");
    EXPECT_EQ(index->objects[1].hash, "c0ffee00112233445566778899aabbccddeeff00");
    EXPECT_EQ(index->objects[1].size, 24659u);
    EXPECT_EQ(asset_object_path(index->objects[1].hash), "objects/c0/c0ffee00112233445566778899aabbccddeeff00");

    auto empty = parse_asset_index(R"({"objects": {}, "map_to_resources": true})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->objects.empty());
    EXPECT_TRUE(empty->map_to_resources);
}

TEST(AssetIndex, RefusesBadHashesAndUnsafeNames) {
    struct Case {
        const char* name;
        std::string json;
        const char* want;
    };
    auto one = [](const std::string& name, const std::string& hash) {
        return R"({"objects": {")" + name + R"(": {"hash": ")" + hash + R"(", "size": 1}}})";
    };
    const Case cases[] = {
        {"hash 39 digits", one("a.ogg", std::string(39, 'a')),
         "Failed to read JSON: asset a.ogg: hash is not 40 hex digits"},
        {"hash 41 digits", one("a.ogg", std::string(41, 'a')),
         "Failed to read JSON: asset a.ogg: hash is not 40 hex digits"},
        {"hash not hex", one("a.ogg", std::string(39, 'a') + "g"),
         "Failed to read JSON: asset a.ogg: hash is not 40 hex digits"},
        {"name climbs", one("../../../.bashrc", SHA_A),
         "Failed to read JSON: asset ../../../.bashrc: not a safe relative path"},
        {"name absolute", one("/etc/passwd", SHA_A),
         "Failed to read JSON: asset /etc/passwd: not a safe relative path"},
        {"name backslash", one(R"(a\\..\\b)", SHA_A), R"(Failed to read JSON: asset a\..\b: not a safe relative path)"},
        {"name NUL", one(R"(a\u0000b)", SHA_A), nullptr},
        {"name drive", one("C:/x", SHA_A), "Failed to read JSON: asset C:/x: not a safe relative path"},
        {"no size", R"({"objects": {"a": {"hash": ")" + SHA_A + R"("}}})",
         R"(Failed to read JSON: missing key "objects.a.size")"},
        {"no objects", R"({"virtual": false})", R"(Failed to read JSON: missing key "objects")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = parse_asset_index(c.json);
        ASSERT_FALSE(index);
        if (c.want != nullptr) {
            EXPECT_EQ(index.error().message(), c.want);
        }
    }
}

TEST(AssetIndex, Bounds) {
    std::string many = R"({"objects": {)";
    for (std::size_t i = 0; i <= MAX_ASSET_OBJECTS; ++i) {
        many += fmt::format(R"({}"{}": {{"hash": "{}", "size": 1}})", i ? "," : "", i, SHA_A);
    }
    many += "}}";
    ASSERT_LT(many.size(), MAX_LARGE_DOCUMENT_SIZE);
    auto index = parse_asset_index(many);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), "Failed to read JSON: more than 100000 asset objects");
    EXPECT_TRUE(index.error().is(ErrorKind::TooLarge));

    auto huge = parse_asset_index(R"({"objects": {}, "x": ")" + std::string(MAX_LARGE_DOCUMENT_SIZE, 'a') + "\"}");
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().is(ErrorKind::TooLarge));
}

const char* RUNTIME_LIST = R"({
  "gamecore": {"java-runtime-delta": []},
  "linux": {
    "java-runtime-delta": [
      {"availability": {"group": 1, "progress": 100},
       "manifest": {"sha1": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "size": 127221, "url": "https://piston-meta.mojang.com/delta-1.json"},
       "version": {"name": "21.0.3", "released": "2024-04-25T10:04:14+00:00"}},
      {"availability": {"group": 2, "progress": 100},
       "manifest": {"sha1": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "size": 1, "url": "https://piston-meta.mojang.com/delta-2.json"},
       "version": {"name": "21.0.2", "released": "2024-01-01T00:00:00+00:00"}}],
    "jre-legacy": [{"manifest": "not even an object"}]
  },
  "linux-i386": {"jre-legacy": []}
})";

TEST(RuntimeList, FirstEntryForPlatformAndComponent) {
    auto choice = parse_runtime_list(RUNTIME_LIST, "linux", "java-runtime-delta");
    ASSERT_TRUE(choice) << choice.error().message();
    EXPECT_EQ(choice->manifest_url, "https://piston-meta.mojang.com/delta-1.json");
    EXPECT_EQ(choice->manifest_sha1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(choice->manifest_size, 127221u);
    EXPECT_EQ(choice->version_name, "21.0.3");

    struct Case {
        const char* platform;
        const char* component;
        const char* want;
    };
    const Case cases[] = {
        {"linux-i386", "java-runtime-delta", "no java-runtime-delta runtime for linux-i386"},
        {"linux-i386", "jre-legacy", "no jre-legacy runtime for linux-i386"},  // an empty list
        {"linux-arm64", "java-runtime-delta", "no java-runtime-delta runtime for linux-arm64"},
        {"linux", "jre-legacy",
         "Failed to read JSON: linux.jre-legacy[0].manifest: expected an object, found a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.component);
        auto missing = parse_runtime_list(RUNTIME_LIST, c.platform, c.component);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), c.want);
    }
}

TEST(RuntimePlatform, ByMachine) {
    EXPECT_EQ(runtime_platform("x86_64"), "linux");
    EXPECT_EQ(runtime_platform("i686"), "linux-i386");
    EXPECT_EQ(runtime_platform("i386"), "linux-i386");
    auto arm = runtime_platform("aarch64");
    ASSERT_FALSE(arm);
    EXPECT_EQ(arm.error().message(), "no Java runtime from the vendor for this machine (aarch64)");
}

TEST(RuntimeManifest, EntriesSortedDirectoriesFirst) {
    auto entries = parse_runtime_manifest(R"({"files": {
        "bin/java": {"type": "file", "executable": true, "downloads": {
            "lzma": {"sha1": ")" + SHA_B + R"(", "size": 6000, "url": "https://x/java.lzma"},
            "raw": {"sha1": ")" + SHA_A + R"(", "size": 12000, "url": "https://x/java"}}},
        "legal/java.base/LICENSE": {"type": "link", "target": "../../lib/LICENSE"},
        "lib/LICENSE": {"type": "file", "downloads": {"raw": {"sha1": ")" +
                                          SHA_A + R"(", "size": 1, "url": "u"}}},
        "lib": {"type": "directory"},
        "bin": {"type": "directory"},
        "legal/java.base": {"type": "directory"},
        "legal": {"type": "directory"}}})");
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::string> paths;
    for (const auto& e : *entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"bin", "bin/java", "legal", "legal/java.base", "legal/java.base/LICENSE",
                                               "lib", "lib/LICENSE"}));
    const auto& java = (*entries)[1];
    EXPECT_EQ(java.kind, RuntimeEntry::Kind::file);
    EXPECT_TRUE(java.executable);
    ASSERT_TRUE(java.raw && java.lzma);
    EXPECT_EQ(*java.raw, (FileRef{"bin/java", "https://x/java", SHA_A, 12000}));
    EXPECT_EQ(*java.lzma, (FileRef{"bin/java", "https://x/java.lzma", SHA_B, 6000}));
    EXPECT_EQ((*entries)[0].kind, RuntimeEntry::Kind::directory);
    EXPECT_EQ((*entries)[4].kind, RuntimeEntry::Kind::link);
    EXPECT_EQ((*entries)[4].target, "../../lib/LICENSE");
    EXPECT_FALSE((*entries)[6].executable);
    EXPECT_FALSE((*entries)[6].lzma);
}

TEST(RuntimeManifest, RefusesUnsafeEntries) {
    auto link = [](const std::string& path, const std::string& target) {
        return R"({"files": {")" + path + R"(": {"type": "link", "target": ")" + target + R"("}}})";
    };
    struct Case {
        const char* name;
        std::string json;
        const char* want;
    };
    const Case cases[] = {
        {"link climbs out", link("bin/java", "../../java"),
         "Failed to read JSON: runtime link bin/java leaves the runtime"},
        {"link at the root climbs", link("java", "../java"),
         "Failed to read JSON: runtime link java leaves the runtime"},
        {"link climbs back in after leaving", link("a/b", "../../a/c"),
         "Failed to read JSON: runtime link a/b leaves the runtime"},
        {"link absolute", link("bin/java", "/usr/bin/java"),
         "Failed to read JSON: runtime link bin/java leaves the runtime"},
        {"link backslash", link("bin/java", R"(..\\..\\x)"),
         "Failed to read JSON: runtime link bin/java leaves the runtime"},
        {"link drive", link("bin/java", "C:/x"), "Failed to read JSON: runtime link bin/java leaves the runtime"},
        {"link NUL", link("bin/java", R"(x\u0000)"), "Failed to read JSON: runtime link bin/java leaves the runtime"},
        {"link empty", link("bin/java", ""), "Failed to read JSON: runtime link bin/java has an empty target"},
        {"path climbs", link("../x", "y"), "Failed to read JSON: runtime entry ../x: not a safe relative path"},
        {"path absolute", link("/x", "y"), "Failed to read JSON: runtime entry /x: not a safe relative path"},
        {"path backslash", link(R"(a\\b)", "y"), R"(Failed to read JSON: runtime entry a\b: not a safe relative path)"},
        {"path drive", link("C:x", "y"), "Failed to read JSON: runtime entry C:x: not a safe relative path"},
        {"path NUL", link(R"(a\u0000)", "y"), nullptr},
        // Each target reads as inside, but lib is the root, so lib/x is its parent.
        {"entry under a link",
         R"({"files": {"lib": {"type": "link", "target": "."}, "lib/x": {"type": "link", "target": ".."}}})",
         "Failed to read JSON: runtime entry lib/x lies under lib, which is not a directory"},
        {"entry under a file",
         R"({"files": {"a": {"type": "file", "downloads": {"raw": {"sha1": ")" + SHA_A +
             R"(", "size": 1, "url": "u"}}}, "a/b": {"type": "directory"}}})",
         "Failed to read JSON: runtime entry a/b lies under a, which is not a directory"},
        {"unknown type", R"({"files": {"a": {"type": "fifo"}}})",
         R"(Failed to read JSON: files.a.type: unknown type "fifo")"},
        {"file without raw", R"({"files": {"a": {"type": "file", "downloads": {}}}})",
         R"(Failed to read JSON: missing key "files.a.downloads.raw")"},
        {"raw sha1 bad",
         R"({"files": {"a": {"type": "file", "downloads": {"raw": {"sha1": "x", "size": 1, "url": "u"}}}}})",
         "Failed to read JSON: files.a.downloads.raw.sha1: sha1 is not 40 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = parse_runtime_manifest(c.json);
        ASSERT_FALSE(entries);
        if (c.want != nullptr) {
            EXPECT_EQ(entries.error().message(), c.want);
        }
    }
    // Links that stay inside, however they get there.
    for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
             {"a/b/c", "../../x"}, {"a/b", "./../b/./c"}, {"a", "."}, {"a/b", "c/../d"}}) {
        SCOPED_TRACE(path + " -> " + target);
        EXPECT_TRUE(parse_runtime_manifest(link(path, target)));
    }
}

TEST(FabricLoaderList, FirstStable) {
    const char* list = R"([
        {"loader": {"separator": ".", "build": 10, "maven": "net.fabricmc:fabric-loader:0.17.0-beta.1",
                    "version": "0.17.0-beta.1", "stable": false},
         "intermediary": {"version": "1.21.1", "stable": true}},
        {"loader": {"version": "0.16.9", "stable": true}},
        {"loader": {"version": "0.16.8", "stable": true}}])";
    EXPECT_EQ(parse_fabric_loader_list(list, "1.21.1"), "0.16.9");

    auto none = parse_fabric_loader_list(R"([{"loader": {"version": "0.1", "stable": false}}])", "1.21.1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no stable Fabric loader for 1.21.1");
    EXPECT_EQ(parse_fabric_loader_list("[]", "9.9").error().message(), "no stable Fabric loader for 9.9");

    auto bad = parse_fabric_loader_list(R"([{"loader": {"stable": true}}])", "1.21.1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), R"(Failed to read JSON: missing key "[0].loader.version")");
    EXPECT_FALSE(parse_fabric_loader_list(R"({"loader": {}})", "1.21.1"));
}

}  // namespace
}  // namespace quill::install
