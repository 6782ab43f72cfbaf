/*
 * Tests jar inspection and content installation. inspect_jar opens a jar as a zip and classifies
 * it by its manifest at the archive root. It reads id, version and entrypoints from that manifest
 * and counts class, asset, data and mixin-config entries. install_content copies only the asset
 * and data entries into a game directory and returns how many entries it handled. The install
 * tests cover merging into existing trees, refusing names and links that reach outside the game
 * directory, read and write errors, and archives that inflate to huge sizes; in every failing case
 * nothing may be written.
 */
#include "mods/jar.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "fixtures/zip_writer.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace quill::mods {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using fixtures::write_zip;

// Two [[mods]] tables are present. Inspection takes only the first, so the cases expect id "first"
// and version "1.2.3".
const char* NEOFORGE_TOML = R"(modLoader = "javafml"
loaderVersion = "[4,5]"
[[mods]]
modId = "first"
version = "1.2.3"
[[mods]]
modId = "second"
version = "9"
)";

// Main lists a plain string and an adapter object. Only plain strings are reported, as "name:
// value" sorted by name, giving "client: c.Client" then "main: a.Main"; b.Main is dropped.
const char* FABRIC_JSON = R"({"id": "fab", "version": "0.5",
  "entrypoints": {"main": ["a.Main", {"adapter": "kotlin", "value": "b.Main"}], "client": ["c.Client"]}})";

// Every regular file below `root`, relative, in sorted order.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    // A root that was never created yields an empty list instead of an iterator error.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    }
    // Sorting makes the comparison independent of the order in which the filesystem returns
    // entries.
    std::sort(out.begin(), out.end());
    return out;
}

// Every file and directory below `root`, relative, in sorted order.
std::vector<std::string> everything_under(const fs::path& root) {
    std::vector<std::string> out;
    // Unlike files_under, this lists directories too and needs the root to exist. fs::relative
    // resolves symlinks, so a link is listed under its target's path.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(InspectJar, ClassesWithoutManifest) {
    TempDir dir;
    auto jar = (dir / "code.jar").string();
    // Class detection ignores case, so B.CLASS counts and class_count is 2, while the directory
    // entry com/x/ is not counted. The top-level x.mixins.json is reported as a mixin config. With
    // no manifest the kind stays unknown.
    write_zip(jar,
              {{"com/x/", ""}, {"com/x/A.class", "\xCA\xFE"}, {"com/x/B.CLASS", "\xCA\xFE"}, {"x.mixins.json", "{}"}});
    auto inspection = inspect_jar(jar);
    ASSERT_TRUE(inspection) << inspection.error().message();
    EXPECT_EQ(platform::json::pretty(to_json(*inspection)), R"({
  "path": ")" + jar + R"(",
  "size": )" + std::to_string(fs::file_size(jar)) + R"(,
  "manifest_file": null,
  "kind": "unknown",
  "mod_id": null,
  "version": null,
  "class_count": 2,
  "asset_count": 0,
  "data_count": 0,
  "mixin_configs": [
    "x.mixins.json"
  ],
  "entrypoints": [],
  "needs_jvm": true
})");
}

TEST(InspectJar, ManifestKindsAndCounts) {
    struct Case {
        const char* name;
        std::vector<fixtures::ZipEntrySpec> entries;
        const char* kind;
        std::optional<std::string> manifest_file;
        std::optional<std::string> mod_id;
        std::optional<std::string> version;
        std::vector<std::string> entrypoints;
    };
    // manifest_file is a fixed name, not the stored one: META-INF/MODS.TOML, a backslash name and
    // META-INF/mods.toml all report META-INF/neoforge.mods.toml. When two manifests are present,
    // the later entry in the archive decides. An unparsable manifest still sets kind and
    // manifest_file but leaves id and version empty. mcmod.info sets its kind without yielding an
    // id, and a manifest below the archive root is ignored.
    const Case cases[] = {
        {"neoforge takes the first mod; upper-case name",
         {{"META-INF/MODS.TOML", NEOFORGE_TOML}},
         "neoforge",
         "META-INF/neoforge.mods.toml",
         "first",
         "1.2.3",
         {}},
        {"backslash manifest name",
         {{"META-INF\\neoforge.mods.toml", NEOFORGE_TOML}},
         "neoforge",
         "META-INF/neoforge.mods.toml",
         "first",
         "1.2.3",
         {}},
        {"empty mods list",
         {{"META-INF/neoforge.mods.toml", "modLoader = \"javafml\"\nloaderVersion = \"1\"\n"}},
         "neoforge",
         "META-INF/neoforge.mods.toml",
         std::nullopt,
         std::nullopt,
         {}},
        {"fabric entrypoints: text only, by name",
         {{"fabric.mod.json", FABRIC_JSON}},
         "fabric",
         "fabric.mod.json",
         "fab",
         "0.5",
         {"client: c.Client", "main: a.Main"}},
        {"later manifest wins (fabric last)",
         {{"META-INF/mods.toml", NEOFORGE_TOML}, {"fabric.mod.json", FABRIC_JSON}},
         "fabric",
         "fabric.mod.json",
         "fab",
         "0.5",
         {"client: c.Client", "main: a.Main"}},
        {"later manifest wins (neoforge last)",
         {{"fabric.mod.json", FABRIC_JSON}, {"META-INF/mods.toml", NEOFORGE_TOML}},
         "neoforge",
         "META-INF/neoforge.mods.toml",
         "first",
         "1.2.3",
         {}},
        {"legacy mcmod.info is JSON, so no id",
         {{"mcmod.info", R"([{"modid": "old"}])"}},
         "forge-legacy",
         "mcmod.info",
         std::nullopt,
         std::nullopt,
         {}},
        {"unparsable fabric manifest keeps its kind",
         {{"fabric.mod.json", "{"}},
         "fabric",
         "fabric.mod.json",
         std::nullopt,
         std::nullopt,
         {}},
        {"manifest in a subdirectory is not one",
         {{"nested/fabric.mod.json", FABRIC_JSON}},
         "unknown",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jar = (dir / "mod.jar").string();
        write_zip(jar, c.entries);
        auto inspection = inspect_jar(jar);
        ASSERT_TRUE(inspection) << inspection.error().message();
        EXPECT_EQ(inspection->kind, c.kind);
        EXPECT_EQ(inspection->manifest_file, c.manifest_file);
        EXPECT_EQ(inspection->mod_id, c.mod_id);
        EXPECT_EQ(inspection->version, c.version);
        EXPECT_EQ(inspection->entrypoints, c.entrypoints);
    }

    // Asset and data prefixes match regardless of case, so ASSETS/ counts, and the assets/
    // directory entry is not counted. That gives two assets, en_us.json and x.png. The mixin
    // config under data/ counts both as data and as a mixin config.
    auto jar = (dir / "content.jar").string();
    write_zip(jar, {{"assets/", ""},
                    {"assets/m/lang/en_us.json", "{}"},
                    {"ASSETS/m/x.png", "x"},
                    {"data/m/recipe/a.json", "{}"},
                    {"data/m/a.mixin.json", "{}"},
                    {"Data\\m\\b.json", "{}"},
                    {"pack.mcmeta", "{}"}});
    auto content = inspect_jar(jar);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->asset_count, 2u);
    EXPECT_EQ(content->data_count, 2u);  // "Data\m\b.json" does not start with "data/"
    EXPECT_EQ(content->mixin_configs, std::vector<std::string>{"data/m/a.mixin.json"});
    // needs_jvm is true even though this jar holds no class files.
    EXPECT_TRUE(content->needs_jvm);
}

TEST(InspectJar, Failures) {
    TempDir dir;
    auto missing = inspect_jar((dir / "none.jar").string());
    ASSERT_FALSE(missing);
    // A missing file fails before any zip parsing, with the path in the message.
    EXPECT_EQ(missing.error().message(), "open " + (dir / "none.jar").string());

    auto not_zip = inspect_jar(dir.write("x.jar", "plain text").string());
    ASSERT_FALSE(not_zip);
    // Text that is not a zip fails one step later, and the zip reader's own message becomes the
    // cause.
    EXPECT_EQ(not_zip.error().message(), "open jar as zip");
    ASSERT_NE(not_zip.error().cause(), nullptr);
    EXPECT_EQ(not_zip.error().cause()->message(), "not a zip archive");
}

TEST(InstallContent, WritesAssetsAndDataOnly) {
    TempDir dir;
    auto jar = (dir / "mod.jar").string();
    // Of these entries only the three under assets/ or data/, in any case, that name a file are
    // written. The manifest, the class file, pack.mcmeta and the directory entry are skipped.
    // Big.png is 70000 bytes and written with the false flag, so a larger, uncompressed entry is
    // covered too.
    write_zip(jar, {{"META-INF/mods.toml", NEOFORGE_TOML},
                    {"com/x/A.class", "\xCA\xFE"},
                    {"assets/", ""},
                    {"assets/m/lang/en_us.json", R"({"k": "v"})"},
                    {"ASSETS/m/Big.png", std::string(70000, 'p'), false},
                    {"data/m/recipe/a.json", "{}"},
                    {"pack.mcmeta", "{}"}});
    auto game = dir / "game";
    auto first = install_content(jar, game);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 3u);
    EXPECT_EQ(files_under(game),
              (std::vector<std::string>{"ASSETS/m/Big.png", "assets/m/lang/en_us.json", "data/m/recipe/a.json"}));
    EXPECT_EQ(test::read_text(game / "assets/m/lang/en_us.json"), R"({"k": "v"})");
    EXPECT_EQ(test::read_text(game / "ASSETS/m/Big.png"), std::string(70000, 'p'));

    // A second install overwrites the same files and leaves foreign ones alone.
    std::ofstream(game / "assets/m/lang/en_us.json") << "edited";
    // mine.txt is not in the jar, and it must survive the reinstall.
    std::ofstream(game / "assets/mine.txt") << "kept";
    auto second = install_content(jar, game);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 3u);
    EXPECT_EQ(test::read_text(game / "assets/m/lang/en_us.json"), R"({"k": "v"})");
    EXPECT_EQ(test::read_text(game / "assets/mine.txt"), "kept");
    EXPECT_EQ(files_under(game).size(), 4u);  // no temporary files left behind
}

// Staged files join what the game directory holds: missing directories arrive whole, existing
// ones (a link inside the game directory included) are merged into, changed files are replaced,
// and a file that already holds the same bytes is left as it is.
TEST(InstallContent, MergesIntoWhatIsThere) {
    TempDir dir;
    auto game = dir / "game";
    dir.write("game/assets/m/own/keep.txt", "kept");
    dir.write("game/assets/m/own/same.txt", "same");
    dir.write("game/assets/m/own/old.txt", "old");
    const std::string big(70000, 'p');
    const std::string changed_at_end = big.substr(1) + "q";
    dir.write("game/assets/m/own/big.bin", big);
    dir.write("game/shared/lib.txt", "lib");
    // assets/linked leads to game/shared, which is still inside the game directory, so entries
    // under it are allowed and land in shared/.
    fs::create_directory_symlink(game / "shared", game / "assets" / "linked");
    fs::create_hard_link(game / "assets/m/own/same.txt", dir / "twin.txt");  // a replaced file loses its twin

    auto jar = (dir / "mod.jar").string();
    // same.txt is unchanged. old.txt changes, and big.bin keeps its 70000-byte size but differs in
    // its first and last bytes. fresh/a/b.txt needs new directories, and linked/x.txt goes through
    // the link. data/d.txt appears twice, and the later entry wins. The count is still 7 because
    // it counts entries, not rewritten or distinct files.
    write_zip(jar, {{"assets/m/own/same.txt", "same"},
                    {"assets/m/own/old.txt", "new"},
                    {"assets/m/own/big.bin", changed_at_end},
                    {"assets/m/fresh/a/b.txt", "b"},
                    {"assets/linked/x.txt", "x"},
                    {"data/d.txt", "d"},
                    {"data/d.txt", "d, again"}});
    auto installed = install_content(jar, game);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, 7u);
    // The link lists as where it leads ("shared" twice).
    EXPECT_EQ(everything_under(game),
              (std::vector<std::string>{"assets", "assets/m", "assets/m/fresh", "assets/m/fresh/a",
                                        "assets/m/fresh/a/b.txt", "assets/m/own", "assets/m/own/big.bin",
                                        "assets/m/own/keep.txt", "assets/m/own/old.txt", "assets/m/own/same.txt",
                                        "data", "data/d.txt", "shared", "shared", "shared/lib.txt", "shared/x.txt"}));
    EXPECT_TRUE(fs::is_symlink(game / "assets/linked"));
    EXPECT_EQ(test::read_text(game / "shared/x.txt"), "x");
    EXPECT_EQ(test::read_text(game / "assets/m/own/old.txt"), "new");
    EXPECT_EQ(test::read_text(game / "assets/m/own/big.bin"), changed_at_end);
    EXPECT_EQ(test::read_text(game / "assets/m/own/keep.txt"), "kept");
    EXPECT_EQ(test::read_text(game / "data/d.txt"), "d, again");
    // A link count still at 2 shows same.txt was left in place; replacing it would have cut the
    // link to twin.txt.
    EXPECT_EQ(fs::hard_link_count(game / "assets/m/own/same.txt"), 2u);

    // A file the jar changes is replaced even when its size stays the same.
    write_zip(jar, {{"assets/m/own/same.txt", "SAME"}});
    ASSERT_TRUE(install_content(jar, game));
    EXPECT_EQ(test::read_text(game / "assets/m/own/same.txt"), "SAME");
}

TEST(InstallContent, RefusesEntriesThatWouldLeaveTheGameDirectory) {
    // Each name tries a different escape: climbing out with .., using backslash separators, a
    // drive-letter component, or resolving to the game directory itself.
    const char* unsafe[] = {
        "assets/../../escape.txt",
        "data/x/../../../escape.txt",
        "assets/..\\..\\escape.txt",
        "assets/C:/escape.txt",
        "assets/..",
    };
    for (const char* name : unsafe) {
        SCOPED_TRACE(name);
        TempDir dir;
        auto jar = (dir / "evil.jar").string();
        write_zip(jar, {{"assets/good.txt", "good"}, {name, "evil"}});
        // The game directory sits under two directories that do not exist yet, so any write at all
        // would show up as a created dir/a.
        auto game = dir / "a" / "b" / "game";
        auto result = install_content(jar, game);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), fmt::format("unsafe entry name {}", name));
        EXPECT_FALSE(fs::exists(dir / "a"));  // nothing written, not even the good entry
        EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    }
}

TEST(InstallContent, RefusesToFollowALinkOutOfTheGameDirectory) {
    TempDir dir;
    auto outside = dir / "outside";
    auto game = dir / "game";
    fs::create_directories(outside);
    fs::create_directories(game / "data");
    // assets is a link that leads outside the game directory, while data2 is a link that leads
    // back inside it.
    fs::create_directory_symlink(outside, game / "assets");
    fs::create_directory_symlink(game / "data", game / "data2");  // stays inside: fine

    auto jar = (dir / "mod.jar").string();
    write_zip(jar, {{"data/a.txt", "a"}, {"assets/m/x.txt", "x"}});
    auto result = install_content(jar, game);
    ASSERT_FALSE(result);
    // The message names the entry that would pass through the outward link. data/a.txt comes first
    // in the jar yet is not written either, so every entry is checked before any is written.
    EXPECT_EQ(result.error().message(), "unsafe entry name assets/m/x.txt");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(game / "data/a.txt"));

    // Without the escaping entry the install succeeds, and the written file can be read back
    // through the inner link data2.
    write_zip(jar, {{"data/a.txt", "a"}});
    ASSERT_TRUE(install_content(jar, game));
    EXPECT_EQ(test::read_text(game / "data2/a.txt"), "a");
}

TEST(InstallContent, ReadAndWriteFailures) {
    TempDir dir;
    auto jar = (dir / "mod.jar").string();
    write_zip(jar, {{"assets/a.txt", "stored asset text", false}});
    // The target is an ordinary file, so writing below it fails with the system's "Not a
    // directory" text as cause, and the file keeps its contents.
    auto blocked = dir.write("file-not-dir", "x");
    auto write = install_content(jar, blocked);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "write " + blocked.string());
    ASSERT_NE(write.error().cause(), nullptr);
    EXPECT_EQ(write.error().cause()->message(), "Not a directory");
    EXPECT_EQ(test::read_text(blocked), "x");

    // Changing the stored bytes without updating the checksum makes the read fail on CRC-32. The
    // entry that failed leaves no file behind.
    fixtures::patch_bytes(jar, "stored asset text", "stored ASSET text");
    auto read = install_content(jar, dir / "game");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "read jar entry");
    ASSERT_NE(read.error().cause(), nullptr);
    EXPECT_EQ(read.error().cause()->message(), "CRC-32 mismatch in assets/a.txt");
    EXPECT_FALSE(fs::exists(dir / "game" / "assets" / "a.txt"));
}

TEST(InspectJar, OversizedManifestIsAnError) {
    TempDir dir;
    auto jar = (dir / "mod.jar").string();
    // A 2 << 20 byte manifest, which is 2 MiB, exceeds the 1 MiB cap for manifest entries.
    fixtures::write_bomb_zip(jar, {{"fabric.mod.json", 2 << 20, ' '}});
    auto report = inspect_jar(jar);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "read jar entry");
    ASSERT_NE(report.error().cause(), nullptr);
    EXPECT_EQ(report.error().cause()->message(), "entry fabric.mod.json is larger than 1 MiB");
}

TEST(InstallContent, BombsLeaveTheGameDirectoryAsItWas) {
    // Case one trips the 256 MiB per-entry size cap on a.txt. In case two, twelve entries share
    // one compressed stream of 255 << 20 bytes, just under that cap, so the 200-to-1 inflation
    // ratio is what stops b00.txt.
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    std::vector<fixtures::BombEntrySpec> shared;
    for (int i = 0; i < 12; ++i) shared.push_back({fmt::format("assets/b{:02}.txt", i), 255 << 20, ' '});
    struct Case {
        const char* name;
        std::vector<fixtures::BombEntrySpec> entries;
        bool shared_stream;
        std::string error;
    };
    const Case cases[] = {
        {"three GiB entries of spaces",
         {{"assets/ok.txt", 10, 'k'},
          {"assets/a.txt", GiB - 1, ' '},
          {"assets/b.txt", GiB - 1, ' '},
          {"data/c.txt", GiB - 1, ' '}},
         false,
         "entry assets/a.txt is larger than 256 MiB"},
        {"twelve entries sharing one 255 MiB stream", shared, true,
         "entry assets/b00.txt inflates more than 200 times its compressed size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto jar = (dir / "bomb.jar").string();
        fixtures::write_bomb_zip(jar, c.entries, c.shared_stream);

        auto game = dir / "game";
        dir.write("game/assets/mine.txt", "kept");
        auto result = install_content(jar, game);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "read jar entry");
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_EQ(result.error().cause()->message(), c.error);
        // Even ok.txt, which is small and comes first, was not written.
        EXPECT_EQ(everything_under(game), (std::vector<std::string>{"assets", "assets/mine.txt"}));

        // Failing into a game directory whose parents do not exist must not create those parents
        // either.
        auto fresh = dir / "new" / "game";
        ASSERT_FALSE(install_content(jar, fresh));
        EXPECT_FALSE(fs::exists(dir / "new"));
    }
}

}  // namespace
}  // namespace quill::mods
