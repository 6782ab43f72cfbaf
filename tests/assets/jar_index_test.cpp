/*
 * Tests build_jar_index against small archives written on the spot by write_zip and
 * write_bomb_zip. The cases cover a report that lists every category at zero, per-prefix counts
 * with language-key and tag-value totals, and open, format, CRC-32 and UTF-8 failures. They also
 * check the limit on how much one entry may inflate to. Each test owns a TempDir, so its archives
 * go away with it. Results are checked either as the whole pretty text of to_json or field by
 * field on the index.
 */
#include "assets/jar_index.hpp"

#include <gtest/gtest.h>

#include "fixtures/zip_writer.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace quill::assets {
namespace {

using test::TempDir;
using fixtures::write_zip;

TEST(JarIndex, ArchiveWithoutPrefixesReportsEveryCategoryAtZero) {
    TempDir dir;
    auto jar = (dir / "plain.jar").string();
    // The two bodies are 5 and 2 bytes, which gives the uncompressed_bytes of 7 below; neither
    // name starts with a category prefix.
    write_zip(jar, {{"a.txt", "hello"}, {"pack.mcmeta", "{}", false}});
    auto index = build_jar_index(jar);
    ASSERT_TRUE(index) << index.error().message();
    // The whole text is compared, so key order is fixed and counts lists every category, sorted,
    // even when nothing matched.
    EXPECT_EQ(platform::json::pretty(to_json(*index)), R"({
  "jar": ")" + jar + R"(",
  "entries": 2,
  "uncompressed_bytes": 7,
  "counts": {
    "assets/minecraft/atlases/": 0,
    "assets/minecraft/blockstates/": 0,
    "assets/minecraft/lang/": 0,
    "assets/minecraft/models/block/": 0,
    "assets/minecraft/models/item/": 0,
    "assets/minecraft/particles/": 0,
    "assets/minecraft/shaders/": 0,
    "assets/minecraft/textures/": 0,
    "data/minecraft/dimension_type/": 0,
    "data/minecraft/loot_table/": 0,
    "data/minecraft/recipe/": 0,
    "data/minecraft/tags/block/": 0,
    "data/minecraft/tags/item/": 0,
    "data/minecraft/worldgen/": 0
  },
  "lang_files": [],
  "lang_keys": 0,
  "block_tag_files": 0,
  "block_tag_entries": 0,
  "item_tag_files": 0,
  "item_tag_entries": 0
})");
}

TEST(JarIndex, CountsCategoriesLanguageKeysAndTagValues) {
    TempDir dir;
    auto jar = (dir / "client.jar").string();
    write_zip(jar, {
                       {"assets/minecraft/lang/", ""},  // the prefix itself: counted, not a language file
                       {"assets/minecraft/lang/en_us.json", R"({"a": "A", "b": {"nested": "counts once"}})"},
                       {"assets/minecraft/lang/broken.json", R"({"a": )"},
                       {"assets/minecraft/lang/list.json", "[1, 2, 3]", false},
                       {"assets/minecraft/lang/caf\x82.json", R"({"k": "v"})"},  // CP437 name
                       {"assets/minecraft/lang/notes.txt", "{}"},
                       {"ASSETS/MINECRAFT/LANG/UPPER.JSON", R"({"x": 1})"},  // tests are case-sensitive
                       {"assets\\minecraft\\lang\\back.json", R"({"x": 1})"},
                       {"data/minecraft/tags/block/logs.json", R"({"values": ["a", {"id": "b"}, "#c"]})"},
                       {"data/minecraft/tags/block/empty.json", "{}"},
                       {"data/minecraft/tags/block/string.json", R"({"values": "a"})"},
                       {"data/minecraft/tags/block/duplicate.json", R"({"values": [1], "values": [2]})"},
                       {"data/minecraft/tags/block/readme.md", "not a tag"},
                       {"data/minecraft/tags/item/x.json", R"({"replace": false, "values": ["a", "b"]})", false},
                       {"assets/minecraft/textures/block/stone.png", "PNG"},
                   });
    auto index = build_jar_index(jar);
    ASSERT_TRUE(index) << index.error().message();
    // All 15 written entries are counted, including the upper-case and backslash names that match
    // no prefix.
    EXPECT_EQ(index->entries, 15u);
    // Six names start with the lang prefix: the prefix entry itself, four .json files and
    // notes.txt; the upper-case and backslash paths do not match it.
    EXPECT_EQ(index->counts.at("assets/minecraft/lang/"), 6u);
    EXPECT_EQ(index->counts.at("data/minecraft/tags/block/"), 5u);
    EXPECT_EQ(index->counts.at("data/minecraft/tags/item/"), 1u);
    EXPECT_EQ(index->counts.at("assets/minecraft/textures/"), 1u);
    // Only .json names under the prefix are language files, kept in archive order; broken.json and
    // list.json are listed although they add no keys, and the CP437 name is reported converted
    // rather than as its raw byte.
    EXPECT_EQ(index->lang_files,
              (std::vector<std::string>{"assets/minecraft/lang/en_us.json", "assets/minecraft/lang/broken.json",
                                        "assets/minecraft/lang/list.json", "assets/minecraft/lang/caf\xC3\xA9.json"}));
    // 3 = the two top-level keys of en_us.json plus the one of the CP437-named file; the nested
    // object counts as a single key, and the unparsable file and the list add nothing.
    EXPECT_EQ(index->lang_keys, 3u);
    // Four .json files under tags/block; readme.md counts toward the prefix (5 above) but is not a
    // tag file.
    EXPECT_EQ(index->block_tag_files, 4u);
    // Only logs.json adds values, three of them, whatever their form; an absent values key, a
    // string in its place and a document with a duplicate key add none.
    EXPECT_EQ(index->block_tag_entries, 3u);
    EXPECT_EQ(index->item_tag_files, 1u);
    EXPECT_EQ(index->item_tag_entries, 2u);
}

TEST(JarIndex, Failures) {
    TempDir dir;
    // A missing file fails with "open" and the path as its message and the system error as its
    // cause.
    auto missing = build_jar_index((dir / "missing.jar").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "missing.jar").string());
    ASSERT_NE(missing.error().cause(), nullptr);
    EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");

    auto not_zip = build_jar_index(dir.write("text.jar", "just text").string());
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error().message(), "not a zip archive");
    EXPECT_EQ(not_zip.error().cause(), nullptr);

    // Damage in an entry that is only counted goes unnoticed; in a language file it fails.
    auto jar = (dir / "damaged.jar").string();
    write_zip(jar, {{"assets/minecraft/textures/a.png", "texture bytes here", false},
                    {"assets/minecraft/lang/en_us.json", R"({"key": "stored value"})", false}});
    // The texture entry is only counted, so changing its bytes in place still lets the index
    // build; the language file is read and checked, so the same change there fails and names it.
    fixtures::patch_bytes(jar, "texture bytes here", "texture BYTES here");
    ASSERT_TRUE(build_jar_index(jar));
    fixtures::patch_bytes(jar, "stored value", "stored VALUE");
    auto damaged = build_jar_index(jar);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "CRC-32 mismatch in assets/minecraft/lang/en_us.json");

    auto latin1 = (dir / "latin1.jar").string();
    // A tag file whose content is not UTF-8 fails the whole build, and the error names the entry.
    write_zip(latin1, {{"data/minecraft/tags/item/a.json", "{\"values\": [\"caf\xE9\"]}"}});
    auto not_utf8 = build_jar_index(latin1);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "entry data/minecraft/tags/item/a.json is not valid UTF-8");
}

TEST(JarIndex, InflateBudgetNamesTheEntry) {
    TempDir dir;
    auto jar = (dir / "bomb.jar").string();
    // Textures are only counted, never inflated, however large they claim to be.
    fixtures::write_bomb_zip(jar, {{"assets/minecraft/textures/big.png", 1u << 30, ' '},
                                   {"assets/minecraft/lang/en_us.json", (1u << 30) - 1, ' '}});
    // The texture claims 1 GiB and is never inflated; the language file claims one byte less, far
    // past 4 MiB, so the error names it and not the texture.
    auto index = build_jar_index(jar);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), "entry assets/minecraft/lang/en_us.json is larger than 4 MiB");
}

}  // namespace
}  // namespace quill::assets
