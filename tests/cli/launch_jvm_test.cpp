// `quill launch` on a real JVM: a tiny stand-in game (tests/cli/java) checks the command line it
// was given, writes a crash report and exits non-zero, as a crashing game does.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/game_fixture.hpp"
#include "support/game_mirror.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view GAME_JAR = QUILL_TEST_GAME_JAR;
constexpr std::string_view PROBE_JAR = QUILL_TEST_PROBE_JAR;
constexpr std::string_view JAVA = QUILL_TEST_JAVA;

// Version 3 UUID of "OfflinePlayer:Steve".
constexpr std::string_view STEVE_UUID = "5627dd98e6be3c21b8a8e92344183641";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class LaunchJvm : public ::testing::Test {
protected:
    void SetUp() override {
        if (GAME_JAR.empty())
            GTEST_SKIP() << "no JDK when the build was configured (apt-get install default-jdk-headless)";
        game = make_game(mirror, GameOptions{.libraries = 6,
                                             .assets = 4,
                                             .asset_bytes = 4 << 10,
                                             .client_bytes = 1 << 10,
                                             .runtime = false,
                                             .fabric = false});
        serve_stand_in_game();
    }

    // The fixture's 1.21.1 (its arguments, rules, libraries, asset index and logging as the vendor
    // writes them) with the stand-in game as the client jar and the probe jar as one more library.
    void serve_stand_in_game() {
        Json doc = Json::parse(served(game.version_url));
        const std::string game_jar = read_text(fs::path(GAME_JAR));
        const std::string game_sha1 = sha1_hex(game_jar);
        const std::string client_url = "https://piston-data.mojang.com/v1/objects/" + game_sha1 + "/client.jar";
        mirror.put(GameFixture::mirror_path(client_url), game_jar);
        doc["downloads"]["client"] = {{"sha1", game_sha1}, {"size", game_jar.size()}, {"url", client_url}};

        const std::string probe_jar = read_text(fs::path(PROBE_JAR));
        const std::string probe_path = "com/mojang/blaze3d-probe/1.0/blaze3d-probe-1.0.jar";
        const std::string probe_url = "https://libraries.minecraft.net/" + probe_path;
        mirror.put(GameFixture::mirror_path(probe_url), probe_jar);
        doc["libraries"].push_back({{"downloads",
                                     {{"artifact",
                                       {{"path", probe_path},
                                        {"sha1", sha1_hex(probe_jar)},
                                        {"size", probe_jar.size()},
                                        {"url", probe_url}}}}},
                                    {"name", "com.mojang:blaze3d-probe:1.0"}});
        // The JDK the test runs is at least 17, whatever the real 1.21.1 asks.
        doc["javaVersion"] = {{"component", "java-runtime-delta"}, {"majorVersion", 17}};

        const std::string text = doc.dump();
        const std::string sha1 = sha1_hex(text);
        const std::string url = "https://piston-meta.mojang.com/v1/packages/" + sha1 + "/1.21.1.json";
        mirror.put(GameFixture::mirror_path(url), text);

        const std::string manifest_url = "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json";
        Json manifest = Json::parse(served(manifest_url));
        for (Json& version : manifest["versions"]) {
            if (version["id"] != "1.21.1") continue;
            version["url"] = url;
            version["sha1"] = sha1;
        }
        mirror.put(GameFixture::mirror_path(manifest_url), manifest.dump());
    }

    std::string served(const std::string& url) const {
        auto bytes = mirror.get(GameFixture::mirror_path(url));
        if (!bytes) throw std::runtime_error("not on the mirror: " + url);
        return *bytes;
    }

    // quill with the mirror's settings, HOME in the temp dir and the JDK's java first on PATH.
    RunResult quill(std::vector<std::string> args) {
        RunOptions options;
        for (const auto& [name, value] : game.env) options.env[name] = value;
        options.env["HOME"] = home.path().string();
        options.env["PATH"] = fs::path(JAVA).parent_path().string() + ":/usr/bin:/bin";
        args.insert(args.end(), {"--game-dir", gamedir().string()});
        return run_quill(args, options);
    }

    // Installs 1.21.1, then launches it offline as Steve; the launch must ask the mirror nothing.
    RunResult install_and_launch(const std::vector<std::string>& extra = {}) {
        auto installed = quill({"install", "1.21.1", "--java", "system"});
        EXPECT_EQ(installed.status, 0) << installed.err;
        mirror.clear_requests();
        std::vector<std::string> args = {"launch", "1.21.1", "--offline", "Steve", "--java", "system"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto launched = quill(args);
        for (const MirrorRequest& request : mirror.requests()) ADD_FAILURE() << "launch asked for " << request.path;
        return launched;
    }

    fs::path gamedir() const { return home / "game"; }

    // The crash reports in the game directory other than `old`.
    std::vector<fs::path> new_crash_reports(const fs::path& old = {}) const {
        std::vector<fs::path> out;
        if (!fs::is_directory(gamedir() / "crash-reports")) return out;
        for (const auto& entry : fs::directory_iterator(gamedir() / "crash-reports")) {
            if (entry.path() != old) out.push_back(entry.path());
        }
        return out;
    }

    GameMirror mirror;
    GameFixture game;
    TempDir home;
};

TEST_F(LaunchJvm, TheGameGetsAWorkingCommandLineAndItsCrashIsReported) {
    // A report from an earlier run: not the one to name.
    const fs::path old = home.write("game/crash-reports/crash-2020-01-01_00.00.00-client.txt", "old crash\n");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));

    auto r = install_and_launch();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "game: started 1.21.1 as Steve\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "game: uuid " + std::string(STEVE_UUID) + "\n")) << r.out;
    EXPECT_TRUE(
        contains(r.out, "game: natives " + fs::weakly_canonical(gamedir() / "versions/1.21.1/natives").string() + "\n"))
        << r.out;
    EXPECT_FALSE(contains(r.err, "game: problem")) << r.err;

    EXPECT_TRUE(contains(r.err, "the game exited with status 3")) << r.err;
    auto reports = new_crash_reports(old);
    ASSERT_EQ(reports.size(), 1u) << r.err;
    EXPECT_TRUE(contains(read_text(reports.front()), "Description: test crash"));
    EXPECT_TRUE(contains(r.err, "crash report: " + reports.front().string() + "\n")) << r.err;
    // The output's last 20 lines: the 25 loading lines from the 7th on, then the crash line.
    EXPECT_TRUE(contains(r.err, "game: loading 07\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "game: loading 25\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "game: crashed, report saved to ")) << r.err;
    EXPECT_FALSE(contains(r.err, "game: loading 06\n")) << r.err;
}

TEST_F(LaunchJvm, AProblemTheGameFindsComesBackAsItsOwnStatus) {
    // The player's JVM arguments come after the version's, so this library path wins.
    const fs::path nowhere = home / "nowhere";
    auto r = install_and_launch({"--jvm-arg", "-Djava.library.path=" + nowhere.string()});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "game: problem: java.library.path is not a directory: " + nowhere.string() + "\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "the game exited with status 2")) << r.err;
    auto reports = new_crash_reports();
    ASSERT_EQ(reports.size(), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "crash report: " + reports.front().string() + "\n")) << r.err;
}

}  // namespace
}  // namespace quill::test
