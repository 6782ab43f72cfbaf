#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/zip_writer.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

namespace fs = std::filesystem;
using fixtures::BombEntrySpec;
using fixtures::write_bomb_zip;
using fixtures::write_zip;

const std::string INDEX_REPORT_TAIL = R"(
  "lang_files": [
    "assets/minecraft/lang/en_us.json"
  ],
  "lang_keys": 2,
  "block_tag_files": 0,
  "block_tag_entries": 0,
  "item_tag_files": 0,
  "item_tag_entries": 0
})";

TEST(ArchivesCli, IndexAndRegistryPrintOrWriteTheReport) {
    TempDir dir;
    auto jar = (dir / "client.jar").string();
    write_zip(jar, {{"assets/minecraft/lang/en_us.json", R"({"a": "A", "b": "B"})"},
                    {"assets/minecraft/blockstates/stone.json", R"({"variants": {"": {"model": "block/stone"}}})"}});

    auto printed = run_quill({"index", jar});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_TRUE(printed.out.starts_with("{\n  \"jar\": \"" + jar + "\",\n  \"entries\": 2,\n"));
    EXPECT_TRUE(printed.out.ends_with(INDEX_REPORT_TAIL + "\n"));

    auto out = dir / "index.json";
    auto written = run_quill({"index", jar, "--out", out.string()});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(read_text(out) + "\n", printed.out);

    auto registry = run_quill({"registry", jar});
    EXPECT_EQ(registry.status, 0) << registry.err;
    EXPECT_NE(registry.out.find("\"block_count\": 1,"), std::string::npos);
    auto registry_out = dir / "registry.json";
    auto registry_written = run_quill({"registry", jar, "--out", registry_out.string()});
    EXPECT_EQ(registry_written.status, 0);
    EXPECT_EQ(registry_written.out, "");
    EXPECT_EQ(read_text(registry_out) + "\n", registry.out);
}

TEST(ArchivesCli, OutWritesThroughDashSymlinksAndFifos) {
    TempDir dir;
    auto jar = (dir / "client.jar").string();
    write_zip(jar, {{"assets/minecraft/lang/en_us.json", R"({"a": "A"})"}});
    auto printed = run_quill({"index", jar});
    ASSERT_EQ(printed.status, 0) << printed.err;
    const std::string report = printed.out.substr(0, printed.out.size() - 1);  // the file form has no line break

    auto dash = run_quill({"index", jar, "--out", "-"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, report);

    auto target = dir.write("reports/index.json", "old");
    fs::create_symlink("reports/index.json", dir / "latest.json");
    auto linked = run_quill({"index", jar, "--out", (dir / "latest.json").string()});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(fs::is_symlink(dir / "latest.json"));
    EXPECT_EQ(read_text(target), report);

    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&] { return read_text(fifo); });
    auto piped = run_quill({"registry", jar, "--out", fifo.string()});
    if (piped.status != 0) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the reader finish
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(reader.get().starts_with("{\n  \"version\": "));
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(ArchivesCli, FailuresUseTheErrorReport) {
    TempDir dir;
    auto missing = (dir / "missing.jar").string();
    auto index = run_quill({"index", missing});
    EXPECT_EQ(index.status, 1);
    EXPECT_EQ(index.err, "Error: open " + missing + "\n\nCaused by:\n    No such file or directory\n");
    auto registry = run_quill({"registry", missing});
    EXPECT_EQ(registry.status, 1);
    EXPECT_EQ(registry.err, "Error: No such file or directory\n");

    auto manifest = dir.write("mods.toml", "modLoader = \"javafml\"\nloaderVersion = \"1\"\n[[mods]]\nmodId = \"x\"\n");
    auto mod = run_quill({"mod", manifest.string()});
    EXPECT_EQ(mod.status, 1);
    EXPECT_EQ(mod.out, "");
    EXPECT_EQ(mod.err, "Error: parse mod manifest\n\nCaused by:\n    missing key \"mods[0].version\"\n");
}

TEST(ArchivesCli, ModPrintsTheManifest) {
    TempDir dir;
    auto manifest = dir.write("fabric.mod.json", R"({"id": "m", "version": "1", "mixins": ["m.mixins.json"]})");
    auto mod = run_quill({"mod", manifest.string()});
    EXPECT_EQ(mod.status, 0) << mod.err;
    EXPECT_TRUE(mod.out.starts_with("{\n  \"Fabric\": {\n    \"schemaVersion\": 1,\n"));
    EXPECT_TRUE(mod.out.ends_with("    \"mixins\": [\n      \"m.mixins.json\"\n    ]\n  }\n}\n"));
}

// A manifest within its 1 MiB bound reads in little memory whatever fills it: past one value per
// 16 bytes of the bound, or past 32 levels, it is refused; within them its report stays small.
TEST(ArchivesCli, ModManifestsOfTheCheapestValuesStayInLittleMemory) {
    constexpr std::size_t bound = std::size_t{1} << 20;
    const std::string head = R"({"schemaVersion": 1, "id": "m", "version": "1", "authors": [)";
    const auto fill = [&](const std::string& unit, std::size_t bytes) {
        std::string text = head;
        for (bool first = true; text.size() + unit.size() + 3 <= bytes; first = false)
            text += (first ? "" : ",") + unit;
        return text + "]}";
    };
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string budget =
        "Error: parse fabric.mod.json\n\nCaused by:\n    Failed to read JSON: more than 65536 values\n";
    struct Case {
        const char* name;
        std::string text;
        std::string err;  // empty: the manifest is printed
    };
    const Case cases[] = {
        {"empty objects", fill("{}", bound), budget},
        {"empty arrays", fill("[]", bound), budget},
        {"one-character strings", fill("\"a\"", bound), budget},
        {"deep nesting", fill(nested(30), bound), budget},
        {"nesting past the bound", head + nested(31) + "]}",
         "Error: parse fabric.mod.json\n\nCaused by:\n    Failed to read JSON: nesting deeper than 32 levels\n"},
        // Just within the budget, as deep as allowed: printed, two spaces per level on every line.
        {"deep nesting within the budget", fill(nested(30), 2000 * 62), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.text.size(), bound);
        TempDir dir;
        auto manifest = dir.write("fabric.mod.json", c.text);
        auto r = run_quill({"mod", manifest.string()});
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("{\n  \"Fabric\": {\n")) << r.out.substr(0, 100);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_TRUE(peak_memory_within(r, 64)) << r.peak_rss_kb << " KiB";
    }
}

TEST(ArchivesCli, JarInspectNoticeOnlyWhenJvmCodeIsPresent) {
    TempDir dir;
    auto code = (dir / "code.jar").string();
    write_zip(code, {{"a/B.class", "\xCA\xFE"}});
    auto with_code = run_quill({"jar-inspect", code});
    EXPECT_EQ(with_code.status, 0);
    EXPECT_NE(with_code.out.find("\"needs_jvm\": true\n}\n"), std::string::npos);
    EXPECT_NE(with_code.err.find("JVM"), std::string::npos);
    EXPECT_EQ(with_code.err.back(), '\n');

    auto resources = (dir / "resources.jar").string();
    write_zip(resources, {{"assets/m/a.png", "x"}});
    auto plain = run_quill({"jar-inspect", resources});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("\"needs_jvm\": false\n}\n"), std::string::npos);
    EXPECT_EQ(plain.err, "");
}

TEST(ArchivesCli, JarInstallSummaryAndRefusal) {
    TempDir dir;
    auto jar = (dir / "mod.jar").string();
    write_zip(jar, {{"META-INF/neoforge.mods.toml",
                     "modLoader = \"javafml\"\nloaderVersion = \"1\"\n[[mods]]\nmodId = \"demo\"\nversion = \"1\"\n"},
                    {"assets/demo/a.png", "a"},
                    {"data/demo/b.json", "{}"}});
    auto game = (dir / "game").string();
    auto install = run_quill({"jar-install", jar, "--game-dir", game});
    EXPECT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, "从 demo 解压 2 个内容文件到 " + game + "\n");
    EXPECT_EQ(read_text(dir / "game/assets/demo/a.png"), "a");

    // Without a manifest the mod is called "jar"; the default game directory is the current one.
    auto bare = (dir / "bare.jar").string();
    write_zip(bare, {{"assets/x.txt", "x"}});
    auto cwd = dir / "cwd";
    fs::create_directories(cwd);
    auto here = run_quill({"jar-install", bare}, {.cwd = cwd.string()});
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(here.out, "从 jar 解压 1 个内容文件到 .\n");
    EXPECT_TRUE(fs::exists(cwd / "assets/x.txt"));

    auto evil = (dir / "evil.jar").string();
    write_zip(evil, {{"assets/ok.txt", "ok"}, {"assets/../../escaped.txt", "x"}});
    auto refused = run_quill({"jar-install", evil, "--game-dir", (dir / "fresh").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: unsafe entry name assets/../../escaped.txt\n");
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
}

// Every file and directory below `root`, relative, in sorted order.
std::vector<std::string> everything_under(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ArchivesCli, BombsEndWithAClearErrorInLittleMemory) {
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    TempDir dir;
    // Three GiB entries of spaces in about 3 MB, under every prefix the commands read.
    auto spaces = (dir / "spaces.jar").string();
    write_bomb_zip(spaces, {{"assets/minecraft/lang/en_us.json", GiB - 1, ' '},
                            {"assets/minecraft/blockstates/stone.json", GiB - 1, ' '},
                            {"assets/minecraft/textures/t.png", GiB - 1, ' '}});
    // Twelve entries of one shared 255 MiB stream, in about 260 KB.
    std::vector<BombEntrySpec> shared;
    for (int i = 0; i < 12; ++i) shared.push_back({"assets/s/e" + std::to_string(i + 10) + ".txt", 255 << 20, ' '});
    auto overlap = (dir / "overlap.jar").string();
    write_bomb_zip(overlap, shared, true);
    // A 30 MiB blockstate of one array.
    auto array = (dir / "array.jar").string();
    std::string big(30 << 20, ',');
    for (std::size_t i = 1; i < big.size(); i += 2) big[i] = '0';
    big.front() = '[';
    big.back() = ']';
    write_zip(array, {{"assets/minecraft/blockstates/a.json", big}});

    auto game = dir / "game";
    dir.write("game/assets/mine.txt", "kept");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"index", {"index", spaces}, "Error: entry assets/minecraft/lang/en_us.json is larger than 4 MiB\n"},
        {"registry",
         {"registry", spaces},
         "Error: entry assets/minecraft/blockstates/stone.json is larger than 4 MiB\n"},
        {"registry of a large array",
         {"registry", array},
         "Error: entry assets/minecraft/blockstates/a.json is larger than 4 MiB\n"},
        {"jar-install",
         {"jar-install", spaces, "--game-dir", game.string()},
         "Error: read jar entry\n\nCaused by:\n    entry assets/minecraft/lang/en_us.json is larger than 256 MiB\n"},
        {"jar-install of a shared stream",
         {"jar-install", overlap, "--game-dir", game.string()},
         "Error: read jar entry\n\nCaused by:\n    entry assets/s/e10.txt inflates more than 200 times its compressed "
         "size\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_quill(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(peak_memory_within(r, 64)) << r.peak_rss_kb << " KiB";
        EXPECT_EQ(everything_under(game), (std::vector<std::string>{"assets", "assets/mine.txt"}));
    }
}

}  // namespace
}  // namespace quill::test
