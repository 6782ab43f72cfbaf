/*
 * Tests the mod manifest parser. Only id and version are required, and optional keys take fixed
 * defaults. Unknown keys and tables are ignored. Each kind of rejection yields an exact message.
 * Type errors name the key and the type found, and a bad array element is named with its index.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modruntime/manifest.hpp"

namespace quill::modruntime {
namespace {

TEST(ModManifest, DefaultsAndAllKeys) {
    // Only id and version are given. name and description stay empty, authors becomes an empty
    // list and entry falls back to main.lua.
    auto minimal = parse_mod_manifest("id = \"demo\"\nversion = \"1.0\"\n");
    ASSERT_TRUE(minimal) << minimal.error().message();
    EXPECT_EQ(minimal->id, "demo");
    EXPECT_EQ(minimal->version, "1.0");
    EXPECT_EQ(minimal->name, std::nullopt);
    EXPECT_EQ(minimal->description, std::nullopt);
    EXPECT_TRUE(minimal->authors.empty());
    EXPECT_EQ(minimal->entry, "main.lua");

    // Every recognised key is set at once, along with an unknown top-level key and an unknown
    // table, neither of which may cause a failure.
    auto full = parse_mod_manifest(R"(
        id = "ruby"
        version = "0.2.0"
        name = "Ruby Blocks"
        description = "Adds rubies"
        authors = ["ann", "bo"]
        entry = "src/init.lua"
        loader = "quill"          # unknown keys are ignored
        [extra]
        anything = 1
    )");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->name, "Ruby Blocks");
    EXPECT_EQ(full->description, "Adds rubies");
    EXPECT_EQ(full->authors, (std::vector<std::string>{"ann", "bo"}));
    EXPECT_EQ(full->entry, "src/init.lua");
}

TEST(ModManifest, Rejections) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;  // exact message, or nullptr when only failure matters (library wording)
    };
    // In the authors case the index 1 is the zero-based position of the integer 3. An empty
    // document is valid TOML, so it fails only on the missing id, the first required key checked.
    const Case cases[] = {
        {"missing id", "version = \"1\"", "missing key \"id\""},
        {"missing version", "id = \"a\"", "missing key \"version\""},
        {"version not a string", "id = \"a\"\nversion = 1", "version: expected a string, found an integer"},
        {"name not a string", "id = \"a\"\nversion = \"1\"\nname = true", "name: expected a string, found a boolean"},
        {"authors not an array", "id = \"a\"\nversion = \"1\"\nauthors = \"ann\"",
         "authors: expected an array of strings, found a string"},
        {"author not a string", "id = \"a\"\nversion = \"1\"\nauthors = [\"ann\", 3]",
         "authors[1]: expected a string, found an integer"},
        {"entry is a table", "id = \"a\"\nversion = \"1\"\n[entry]\nx = 1", "entry: expected a string, found a table"},
        {"duplicate key", "id = \"a\"\nid = \"b\"\nversion = \"1\"", nullptr},
        {"syntax error", "id = \"a\nversion = \"1\"", nullptr},
        {"empty", "", "missing key \"id\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_mod_manifest(c.text);
        ASSERT_FALSE(r);
        // Failures worded by the TOML library are checked only for the "(line " position they
        // carry, so the test does not depend on that library's exact text.
        if (c.want)
            EXPECT_EQ(r.error().message(), c.want);
        else
            EXPECT_NE(r.error().message().find("(line "), std::string::npos) << r.error().message();
    }
}

}  // namespace
}  // namespace quill::modruntime
