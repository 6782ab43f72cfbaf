/*
 * Tests describe_block on single blockstate documents and build_block_registry on written
 * archives, then the JSON report of a registry. describe_block counts variants, flags multipart
 * and collects the distinct model names by walking the whole document. build_block_registry
 * applies it to .json entries under the blockstates prefix in archive order. The report is checked
 * both as the pretty text of to_json and against report_text, which must match it byte for byte.
 */
#include "assets/block_registry.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "fixtures/zip_writer.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace quill::assets {
namespace {

using test::TempDir;
using fixtures::write_zip;

TEST(BlockRegistry, DescribesOneBlockstateDocument) {
    struct Case {
        const char* name;
        const char* json;
        std::uint64_t variants;
        bool multipart;
        std::vector<std::string> models;
    };
    // First case: 5 = three variants plus two multipart parts, and m1 is listed once although used
    // three times. Models come back sorted, so "block/a" precedes "minecraft:block/b". A document
    // that does not parse gives zeros and no models.
    const Case cases[] = {
        {"variants and multipart add up",
         R"({"variants": {"a=1": {"model": "m1"}, "a=2": {"model": "m2"}, "a=3": {"model": "m1"}},
             "multipart": [{"apply": {"model": "post"}}, {"apply": [{"model": "side"}, {"model": "m1"}]}]})",
         5,
         true,
         {"m1", "m2", "post", "side"}},
        {"a variant listing several models counts once",
         R"({"variants": {"": [{"model": "minecraft:block/b"}, {"model": "block/a"}]}})",
         1,
         false,
         {"block/a", "minecraft:block/b"}},
        {"variants as a list gives no variants but its models",
         R"({"variants": [{"model": "x"}, {"model": "y"}]})",
         0,
         false,
         {"x", "y"}},
        {"model object is walked, not taken",
         R"({"variants": {"v": {"model": {"model": "inner", "other": 1}}}})",
         1,
         false,
         {"inner"}},
        {"multipart that is not a list", R"({"multipart": {"apply": {"model": "m"}}})", 0, false, {"m"}},
        {"non-text model values are ignored",
         R"({"model": 3, "list": [{"model": null}, {"model": "ok"}]})",
         0,
         false,
         {"ok"}},
        {"top level list", R"([{"model": "z"}])", 0, false, {"z"}},
        {"unparsed document", R"({"variants": {"a": {"model": "m"}}, "multipart": [{}],)", 0, false, {}},
        {"duplicate key makes the document unparsed", R"({"variants": {"a": {"model": "m"}, "a": {}}})", 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // describe_block returns an entry for every input, including text that does not parse.
        BlockEntry block = describe_block("id", c.json);
        EXPECT_EQ(block.variants, c.variants);
        EXPECT_EQ(block.multipart, c.multipart);
        EXPECT_EQ(block.models, c.models);
    }
}

TEST(BlockRegistry, ManyVariantsAreCountedInLinearTime) {
    std::string text = R"({"variants": {)";
    // Builds 100000 variants whose models cycle through m0 to m6, with a comma before every entry
    // but the first.
    for (int i = 0; i < 100000; ++i) text += fmt::format(R"({}"v={}": {{"model": "m{}"}})", i ? "," : "", i, i % 7);
    text += "}}";
    BlockEntry block = describe_block("many", text);
    EXPECT_EQ(block.variants, 100000u);
    // Only seven distinct names remain after deduplication.
    EXPECT_EQ(block.models.size(), 7u);
}

TEST(BlockRegistry, OversizedBlockstatesFailNamingTheEntry) {
    TempDir dir;
    auto jar = (dir / "client.jar").string();
    // 30 << 20 is 30 MiB, past the 4 MiB limit; the small stone entry before it does not stop the
    // build from reaching it.
    fixtures::write_bomb_zip(jar, {{"assets/minecraft/blockstates/stone.json", 10, ' '},
                                   {"assets/minecraft/blockstates/huge.json", 30 << 20, ' '}});
    auto registry = build_block_registry(jar);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().message(), "entry assets/minecraft/blockstates/huge.json is larger than 4 MiB");
}

TEST(BlockRegistry, BuildsBlocksInArchiveOrder) {
    TempDir dir;
    auto jar = (dir / "client.jar").string();
    write_zip(jar, {
                       {"assets/minecraft/blockstates/stone.json",
                        R"({"variants": {"": {"model": "minecraft:block/stone"}}})"},
                       {"assets/minecraft/blockstates/", ""},
                       {"assets/minecraft/blockstates/readme.txt", "not json"},
                       {"assets/minecraft/blockstates/.json", R"({"variants": {"a": {}, "b": {}}})"},
                       {"assets/minecraft/blockstates/broken.json", "{not json", false},
                       {"assets/minecraft/blockstates/sub/dir.json.json", R"({"multipart": [{}, {}]})"},
                       {"assets/minecraft/models/block/stone.json", R"({"parent": "x"})"},
                   });
    auto registry = build_block_registry(jar);
    ASSERT_TRUE(registry) << registry.error().message();
    // Four blocks remain: the directory entry, readme.txt and the models file are skipped, while
    // .json, broken.json and sub/dir.json.json are kept.
    ASSERT_EQ(registry->blocks.size(), 4u);
    EXPECT_EQ(registry->blocks[0].id, "stone");
    // The id is the path after the prefix without .json, so ".json" gives an empty id.
    EXPECT_EQ(registry->blocks[1].id, "");
    EXPECT_EQ(registry->blocks[2].id, "broken");
    // A document that does not parse still yields a block, with nothing counted.
    EXPECT_EQ(registry->blocks[2].variants, 0u);
    // Both .json endings are dropped from sub/dir.json.json, and the subdirectory stays in the id.
    EXPECT_EQ(registry->blocks[3].id, "sub/dir");

    // Key order of the report, and its totals.
    registry->blocks.resize(1);
    registry->block_count = 1;
    EXPECT_EQ(platform::json::pretty(to_json(*registry)), R"({
  "version": "1.21.1",
  "block_count": 1,
  "variant_count": 5,
  "multipart_count": 1,
  "model_count": 1,
  "blocks": [
    {
      "id": "stone",
      "variants": 1,
      "multipart": false,
      "models": [
        "minecraft:block/stone"
      ]
    }
  ]
})");
}

TEST(BlockRegistry, ReportTextIsThePrettyTreeByteForByte) {
    BlockRegistry empty;
    BlockRegistry tricky;
    tricky.block_count = 3;
    // The largest uint64 value, so the number must be written in full.
    tricky.variant_count = 18446744073709551615u;
    // Names and models with quotes, backslashes, tabs, control bytes, newlines, non-ASCII text and
    // a byte that is not valid UTF-8, plus an empty model.
    tricky.blocks = {
        {"stone", 1, false, {"minecraft:block/stone"}},
        {"quote\"back\\slash\ttab\x01\x7f", 0, true, {}},
        {"\xe4\xb8\xad\xc2\x9b\xe2\x80\xae bidi \xff", 2, true, {"", "a\nb", "\xe2\x81\xa6"}},
    };
    for (const BlockRegistry* registry : {&empty, &tricky}) {
        // report_text must give the same bytes as pretty-printing to_json, for an empty registry
        // as well as for these strings.
        EXPECT_EQ(report_text(*registry), platform::json::pretty(to_json(*registry)));
    }
}

TEST(BlockRegistry, EmptyAndFailures) {
    TempDir dir;
    auto jar = (dir / "empty.jar").string();
    write_zip(jar, {{"assets/minecraft/models/block/stone.json", "{}"}});
    auto registry = build_block_registry(jar);
    ASSERT_TRUE(registry);
    EXPECT_EQ(platform::json::pretty(to_json(*registry)), R"({
  "version": "1.21.1",
  "block_count": 0,
  "variant_count": 0,
  "multipart_count": 0,
  "model_count": 0,
  "blocks": []
})");

    auto missing = build_block_registry((dir / "missing.jar").string());
    ASSERT_FALSE(missing);
    // Unlike build_jar_index, a missing file fails here with the system error alone and no cause.
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_EQ(missing.error().cause(), nullptr);

    auto damaged = (dir / "damaged.jar").string();
    write_zip(damaged, {{"assets/minecraft/blockstates/a.json", R"({"variants": {"plain": {}}})", false}});
    // The stored bytes of the only blockstate are changed in place, so reading it fails the CRC-32
    // check.
    fixtures::patch_bytes(damaged, "plain", "PLAIN");
    auto failed = build_block_registry(damaged);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "CRC-32 mismatch in assets/minecraft/blockstates/a.json");
}

}  // namespace
}  // namespace quill::assets
