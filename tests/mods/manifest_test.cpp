/*
 * Tests the two mod manifest parsers and the file reader that chooses between them. On failure,
 * parse_mods_toml and parse_fabric_mod_json return an Error whose message names the step, with one
 * cause below it that carries the detail and the path to the offending key. Successful results are
 * rendered through to_json and platform::json, so defaults, nulls and key order are checked as
 * printed text. read_loader_manifest picks the parser from the file extension and adds its own
 * read errors for missing files and for content that is not UTF-8.
 */
#include "mods/manifest.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace quill::mods {
namespace {

using test::TempDir;

// Lets each test compare a whole manifest as a single pretty-printed string.
std::string report(const LoaderManifest& manifest) { return platform::json::pretty(to_json(manifest)); }

// The outer message and the one cause below it.
void expect_failure(const Error& error, const std::string& outer, const std::string& cause) {
    // Checks exactly two levels. The ASSERT_NE stops the helper before it dereferences a cause
    // that does not exist.
    EXPECT_EQ(error.message(), outer);
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->message(), cause);
}

// Only modLoader and loaderVersion are required. license becomes null, and mods and dependencies
// become empty.
TEST(ModsToml, MinimalManifestGetsDefaults) {
    auto parsed = parse_mods_toml("modLoader = \"javafml\"\nloaderVersion = \"[4,5]\"\n");
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Wrapping the result in NeoForge makes the loader kind appear as the outer key of the
    // rendering.
    EXPECT_EQ(report(NeoForge{*parsed}), R"({
  "NeoForge": {
    "modLoader": "javafml",
    "loaderVersion": "[4,5]",
    "license": null,
    "mods": [],
    "dependencies": {}
  }
})");
}

// Unknown keys such as unknownKey are ignored, and mod keys outside the rendered set, like
// logoFile, do not appear in the output. Dependencies are grouped by the name after
// "dependencies.". The input has zeta first, yet the output lists alpha first, so groups come out
// sorted by name. A dependency with no type renders "", while other absent optional fields render
// null.
TEST(ModsToml, ModsAndDependencies) {
    auto parsed = parse_mods_toml(R"(
modLoader = "javafml"
loaderVersion = "[4,5]"
license = "MIT"
unknownKey = [1, 2]

[[mods]]
modId = "examplemod"
version = "1.0.0"
displayName = "Example Mod"
logoFile = "logo.png"

[[mods]]
modId = "second"
version = "2.0"

[[dependencies.zeta]]
modId = "neoforge"
type = "required"
versionRange = "[21.1,22]"
ordering = "NONE"
side = "BOTH"

[[dependencies.alpha]]
modId = "minecraft"
mandatory = false
)");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(report(NeoForge{*parsed}), R"({
  "NeoForge": {
    "modLoader": "javafml",
    "loaderVersion": "[4,5]",
    "license": "MIT",
    "mods": [
      {
        "modId": "examplemod",
        "version": "1.0.0",
        "displayName": "Example Mod",
        "description": null,
        "authors": null,
        "side": null
      },
      {
        "modId": "second",
        "version": "2.0",
        "displayName": null,
        "description": null,
        "authors": null,
        "side": null
      }
    ],
    "dependencies": {
      "alpha": [
        {
          "modId": "minecraft",
          "type": "",
          "mandatory": false,
          "versionRange": null,
          "ordering": null,
          "side": null
        }
      ],
      "zeta": [
        {
          "modId": "neoforge",
          "type": "required",
          "mandatory": null,
          "versionRange": "[21.1,22]",
          "ordering": "NONE",
          "side": "BOTH"
        }
      ]
    }
  }
})");
}

// Every case must fail with "parse mod manifest" on the outside and a cause naming the key path,
// including array indexes such as mods[0] and dependencies.x[0].
TEST(ModsToml, Failures) {
    const std::string head = "modLoader = \"javafml\"\nloaderVersion = \"1\"\n";
    struct Case {
        const char* name;
        std::string text;
        std::string cause;
    };
    const Case cases[] = {
        {"mod without version", head + "[[mods]]\nmodId = \"x\"\n", "missing key \"mods[0].version\""},
        {"no loader (a Lua mod manifest)", "id = \"hello\"\nversion = \"1.0\"\n", "missing key \"modLoader\""},
        {"wrong type", "modLoader = \"javafml\"\nloaderVersion = 4\n",
         "loaderVersion: expected a string, found an integer"},
        {"mods not an array", head + "mods = \"x\"\n", "mods: expected an array of tables, found a string"},
        {"mandatory as text", head + "[[dependencies.x]]\nmodId = \"y\"\nmandatory = \"yes\"\n",
         "dependencies.x[0].mandatory: expected a boolean, found a string"},
        {"dependency without id", head + "[[dependencies.x]]\ntype = \"required\"\n",
         "missing key \"dependencies.x[0].modId\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_mods_toml(c.text);
        ASSERT_FALSE(parsed);
        expect_failure(parsed.error(), "parse mod manifest", c.cause);
    }
    // A TOML syntax error takes its cause from the TOML parser. Only the mention of the line is
    // checked, not the exact wording.
    auto syntax = parse_mods_toml("modLoader = \n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().message(), "parse mod manifest");
    ASSERT_NE(syntax.error().cause(), nullptr);
    EXPECT_NE(syntax.error().cause()->message().find("line 1"), std::string::npos);
}

// With only id and version given, schemaVersion defaults to 1, name and description to null, and
// every list and map to empty.
TEST(FabricModJson, DefaultsAndFreeFormValuesKeepTheirOrder) {
    auto minimal = parse_fabric_mod_json(R"({"id": "m", "version": "1"})");
    ASSERT_TRUE(minimal) << minimal.error().message();
    EXPECT_EQ(report(Fabric{*minimal}), R"({
  "Fabric": {
    "schemaVersion": 1,
    "id": "m",
    "version": "1",
    "name": null,
    "description": null,
    "authors": [],
    "depends": {},
    "recommends": {},
    "suggests": {},
    "breaks": {},
    "entrypoints": {},
    "mixins": []
  }
})");

    // authors, entrypoint lists and mixins each accept either plain strings or objects. Those
    // objects come back unchanged, in their original array position.
    auto full = parse_fabric_mod_json(R"({
  "schemaVersion": 1, "id": "full", "version": "2.0", "name": "Full", "icon": "x.png",
  "authors": ["Ann", {"name": "Bob", "contact": {"email": "b@x"}}],
  "depends": {"minecraft": "~1.21.1", "fabricloader": ">=0.16"},
  "entrypoints": {"main": ["a.Main", {"adapter": "kotlin", "value": "b.Main"}], "client": []},
  "mixins": ["full.mixins.json", {"config": "c.mixins.json", "environment": "client"}]
}
)");
    ASSERT_TRUE(full) << full.error().message();
    auto json = to_json(*full);
    EXPECT_EQ(platform::json::compact(json["authors"]), R"(["Ann",{"name":"Bob","contact":{"email":"b@x"}}])");
    // Map keys come out sorted by name, so fabricloader precedes minecraft even though the input
    // lists it second.
    EXPECT_EQ(platform::json::compact(json["depends"]), R"({"fabricloader":">=0.16","minecraft":"~1.21.1"})");
    EXPECT_EQ(platform::json::compact(json["entrypoints"]),
              R"({"client":[],"main":["a.Main",{"adapter":"kotlin","value":"b.Main"}]})");
    EXPECT_EQ(platform::json::compact(json["mixins"]),
              R"(["full.mixins.json",{"config":"c.mixins.json","environment":"client"}])");
}

// Type errors name the dotted path to the value. schemaVersion must fit in 32 bits, and 4294967296
// is one past that range.
TEST(FabricModJson, Failures) {
    struct Case {
        const char* name;
        const char* text;
        std::string cause;
    };
    const Case cases[] = {
        {"depends value is a list", R"({"id": "m", "version": "1", "depends": {"x": ["1", "2"]}})",
         "Failed to read JSON: depends.x: expected a string, found an array"},
        {"missing id", R"({"version": "1"})", "Failed to read JSON: missing key \"id\""},
        {"schema version too large", R"({"schemaVersion": 4294967296, "id": "m", "version": "1"})",
         "Failed to read JSON: schemaVersion: integer 4294967296 out of range"},
        {"entrypoint not a list", R"({"id": "m", "version": "1", "entrypoints": {"main": "a.Main"}})",
         "Failed to read JSON: entrypoints.main: expected an array, found a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_fabric_mod_json(c.text);
        ASSERT_FALSE(parsed);
        expect_failure(parsed.error(), "parse fabric.mod.json", c.cause);
    }
    // Trailing content after the object, empty input and a duplicate key each fail while reading
    // the JSON. Only the outer message is checked here.
    for (const char* text : {R"({"id": "m", "version": "1"} {})", "", R"({"id": "m", "version": "1", "id": "n"})"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_fabric_mod_json(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), "parse fabric.mod.json");
    }
    // Whitespace before and after a single object is accepted.
    EXPECT_TRUE(parse_fabric_mod_json(" {\"id\": \"m\", \"version\": \"1\"}\n\t "));
}

// The extension match ignores case, so "FABRIC.MOD.JSON" is read as a Fabric manifest, and ".toml"
// selects the NeoForge parser.
TEST(ReadLoaderManifest, KindFollowsTheExtension) {
    TempDir dir;
    const std::string fabric = R"({"id": "m", "version": "1"})";
    auto upper = read_loader_manifest(dir.write("FABRIC.MOD.JSON", fabric));
    ASSERT_TRUE(upper) << upper.error().message();
    EXPECT_TRUE(std::holds_alternative<Fabric>(*upper));

    auto toml = read_loader_manifest(dir.write("neoforge.mods.toml", "modLoader = \"a\"\nloaderVersion = \"b\"\n"));
    ASSERT_TRUE(toml);
    EXPECT_TRUE(std::holds_alternative<NeoForge>(*toml));

    // Any other name fails with "parse mod manifest". This includes a near miss like ".jsonx", a
    // name with no extension, and a file called just ".json".
    for (const char* name : {"fabric.mod.txt", "fabric.mod.jsonx", "noext", ".json"}) {
        SCOPED_TRACE(name);
        auto wrong = read_loader_manifest(dir.write(name, fabric));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message(), "parse mod manifest");
    }

    // A missing file fails with "read " plus the path, and the system's error text as the cause.
    auto missing = read_loader_manifest(dir / "absent.toml");
    ASSERT_FALSE(missing);
    expect_failure(missing.error(), "read " + (dir / "absent.toml").string(), "No such file or directory");

    // A lone Latin-1 byte is not valid UTF-8, so reading fails before any TOML parsing happens.
    auto latin1 = read_loader_manifest(dir.write("latin1.toml", "modLoader = \"caf\xE9\"\n"));
    ASSERT_FALSE(latin1);
    expect_failure(latin1.error(), "read " + (dir / "latin1.toml").string(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace quill::mods
