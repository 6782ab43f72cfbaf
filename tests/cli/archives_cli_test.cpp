#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace quill::test {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace quill::test
