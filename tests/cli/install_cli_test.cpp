/*
 * Drives quill install end to end against a local GameMirror that serves a game generated by
 * make_game, with a throwaway HOME whose bin directory comes first on PATH. The InstallCli fixture
 * builds the game in SetUp. install() merges the mirror's environment, PATH, HOME and extra_env,
 * then appends --game-dir. put_java plants a shell script that answers -version with a chosen
 * major version, so each test decides which java quill finds. Results are checked three ways: the
 * files on disk and their SHA-1 against the fixture's lists, the JSON report on standard output,
 * and the requests the mirror recorded.
 */
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/game_fixture.hpp"
#include "support/game_mirror.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

namespace fs = std::filesystem;

std::string file_sha1(const fs::path& path) { return sha1_hex(read_text(path)); }

class InstallCli : public ::testing::Test {
protected:
    // Each test starts from a fresh game with 400 asset objects. A test that needs a different
    // game rebuilds it with make_game on the same mirror.
    void SetUp() override { game = make_game(mirror, GameOptions{.assets = 400}); }

    // quill install with the mirror's settings and a PATH that holds no java unless a test puts one.
    RunResult install(std::vector<std::string> args) {
        RunOptions options;
        for (const auto& [name, value] : game.env) options.env[name] = value;
        options.env["PATH"] = (home / "bin").string() + ":/usr/bin:/bin";
        options.env["HOME"] = home.path().string();
        // extra_env is applied last, so a test can override any variable set above, including the
        // mirror's.
        for (const auto& [name, value] : extra_env) options.env[name] = value;
        fs::create_directories(home / "bin");
        args.insert(args.begin(), "install");
        // The game directory always goes after the test's own arguments, so tests pass only the
        // version and options.
        args.insert(args.end(), {"--game-dir", gamedir().string()});
        return run_quill(args, options);
    }

    fs::path gamedir() const { return home / "game"; }

    // A stand-in java on PATH answering -version with `major`, and doing `script` otherwise.
    void put_java(int major, const std::string& script = "exit 0") {
        // The script prints its version line to standard error, as java -version does. Any other
        // first argument runs script, which by default just exits 0.
        auto path = home.write("bin/java", fmt::format("#!/bin/sh\n"
                                                       "if [ \"$1\" = -version ]; then\n"
                                                       "  echo 'openjdk version \"{}.0.1\" 2024-01-01' >&2; exit 0\n"
                                                       "fi\n{}\n",
                                                       major, script));
        // owner_all replaces the permissions with read, write and execute for the owner only,
        // which makes the script runnable.
        fs::permissions(path, fs::perms::owner_all);
    }

    // Paths in except are skipped, for files an install may replace or remove. ASSERT returns from
    // this helper at the first missing file, so no hash is taken of an absent file.
    void expect_files(const std::vector<ExpectedFile>& files, const std::set<std::string>& except = {}) {
        for (const auto& f : files) {
            if (except.contains(f.path)) continue;
            SCOPED_TRACE(f.path);
            ASSERT_TRUE(fs::is_regular_file(gamedir() / f.path));
            EXPECT_EQ(file_sha1(gamedir() / f.path), f.sha1);
        }
    }

    // If the output is not JSON, the failure is recorded and an empty Value is returned, so the
    // caller's lookups still run and fail on their own.
    static platform::json::Value report(const RunResult& r) {
        auto parsed = platform::json::parse(r.out);
        EXPECT_TRUE(parsed) << r.out;
        return parsed ? *parsed : platform::json::Value{};
    }

    GameMirror mirror;
    GameFixture game;
    TempDir home;
    std::map<std::string, std::string> extra_env;
};

TEST_F(InstallCli, InstallsAWholeVersionWithTheVendorsJavaAndASecondRunAsksNothing) {
    auto r = install({"1.21.1", "--java", "mojang"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_files(game.vanilla_files);
    for (const auto& entry : game.runtime_files) {
        SCOPED_TRACE(entry.path);
        const fs::path at = gamedir() / game.runtime_dir / entry.path;
        switch (entry.type) {
            // symlink_status is used, so an entry passes only if it is a real directory and not a
            // link to one.
            case RuntimeEntry::Type::directory: EXPECT_TRUE(fs::is_directory(fs::symlink_status(at))); break;
            case RuntimeEntry::Type::link: EXPECT_EQ(fs::read_symlink(at), entry.target); break;
            case RuntimeEntry::Type::file:
                EXPECT_EQ(file_sha1(at), entry.sha1);
                // The owner execute bit must match the entry's executable flag in both directions:
                // set when expected, and clear when not.
                EXPECT_EQ((fs::status(at).permissions() & fs::perms::owner_exec) != fs::perms::none, entry.executable);
                break;
        }
    }
    auto out = report(r);
    EXPECT_EQ(out["version"], "1.21.1");
    EXPECT_EQ(out["java"], (fs::absolute(gamedir()) / game.runtime_dir / "bin/java").string());
    EXPECT_EQ(out["failed"], 0);
    // The 400 asset objects alone cannot pass this check, so other files must have been fetched as
    // well.
    EXPECT_GT(out["downloaded"].get<int>(), 400);
    // Not a terminal: no progress line, nothing on standard error.
    EXPECT_EQ(r.err, "");

    mirror.clear_requests();
    auto again = install({"1.21.1", "--java", "mojang"});
    ASSERT_EQ(again.status, 0) << again.err;
    // A second run over a complete install must not contact the mirror at all, and every file the
    // first run fetched counts as reused.
    EXPECT_TRUE(mirror.requests().empty());
    auto second = report(again);
    EXPECT_EQ(second["downloaded"], 0);
    EXPECT_EQ(second["reused"], out["downloaded"]);

    // --verify hashes everything again and finds a file changed behind the record's back.
    const ExpectedFile& jar = game.vanilla_files.front();
    // The first vanilla file is overwritten with as many 'x' bytes as its real size, so a size
    // check alone cannot see the change and only hashing can.
    home.write(fs::relative(gamedir() / jar.path, home.path()).string(), std::string(jar.size, 'x'));
    auto verified = install({"1.21.1", "--java", "mojang", "--verify"});
    ASSERT_EQ(verified.status, 0) << verified.err;
    // After --verify the file holds the expected content again, so the changed copy was detected
    // and fetched anew.
    EXPECT_EQ(file_sha1(gamedir() / jar.path), jar.sha1);
}

TEST_F(InstallCli, FabricInstallsItsProfileOverTheLatestRelease) {
    put_java(21);
    auto r = install({"--loader", "fabric"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = report(r);
    EXPECT_EQ(out["version"], game.fabric_id);
    // A java on PATH of the version the game asks for is used as it is: no runtime download.
    EXPECT_EQ(out["java"], (home / "bin/java").string());
    EXPECT_FALSE(fs::exists(gamedir() / "runtime"));
    // Files that the loader's profile supersedes are exempt from the vanilla check, and they must
    // be absent afterwards.
    std::set<std::string> superseded(game.fabric_superseded.begin(), game.fabric_superseded.end());
    expect_files(game.vanilla_files, superseded);
    expect_files(game.fabric_files);
    for (const auto& path : superseded) EXPECT_FALSE(fs::exists(gamedir() / path)) << path;
    // The stable loader, not the newer unstable one.
    EXPECT_NE(game.fabric_id.find(game.fabric_loader), std::string::npos);
}

TEST_F(InstallCli, FailuresAreAllListedAndTheNextRunFetchesOnlyThem) {
    put_java(21);
    const ExpectedFile& library = game.vanilla_files.front();
    const ExpectedFile& asset =
        *std::find_if(game.vanilla_files.begin(), game.vanilla_files.end(),
                      [](const ExpectedFile& f) { return f.path.starts_with("assets/objects/"); });
    // The library always comes back with wrong bytes and the asset object is missing, giving two
    // distinct failures in one run.
    mirror.fault(GameFixture::mirror_path(library.url), Fault::wrong_bytes_always());
    mirror.fault(GameFixture::mirror_path(asset.url), Fault::missing());
    auto r = install({"1.21.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("failed: " + library.path + " from " + game.mirror_url(library.url) + ": SHA-1 mismatch"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("failed: " + asset.path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HTTP status 404"), std::string::npos);
    EXPECT_NE(r.err.find("Error: 2 of the files could not be installed"), std::string::npos) << r.err;
    EXPECT_EQ(report(r)["failed"], 2);
    // The last vanilla file is present, which shows the run kept going past the failures instead
    // of stopping at the first one.
    EXPECT_TRUE(fs::exists(gamedir() / game.vanilla_files.back().path));

    mirror.clear_faults(GameFixture::mirror_path(library.url));
    mirror.clear_faults(GameFixture::mirror_path(asset.url));
    mirror.clear_requests();
    auto again = install({"1.21.1"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(report(again)["downloaded"], 2);
    // Exactly two requests are made: only the files that failed are fetched again, and everything
    // else is reused.
    EXPECT_EQ(mirror.requests().size(), 2u);
    expect_files(game.vanilla_files);
}

TEST_F(InstallCli, AnInterruptedInstallResumesItsPartialFile) {
    put_java(21);
    const std::string client = "versions/1.21.1/1.21.1.jar";
    auto body = mirror.get(GameFixture::mirror_path(game.client_url));
    ASSERT_TRUE(body);
    // A .part file next to the target holds the first 4096 bytes of the real jar, as an
    // interrupted download would leave it.
    home.write("game/" + client + ".part", body->substr(0, 4096));
    auto r = install({"1.21.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_files(game.vanilla_files);
    auto requests = mirror.requests();
    auto jar = std::find_if(requests.begin(), requests.end(), [&](const MirrorRequest& q) {
        return q.path == GameFixture::mirror_path(game.client_url);
    });
    ASSERT_NE(jar, requests.end());
    // The resumed request asks only for the bytes from offset 4096 on, and expect_files above has
    // already checked that the joined jar hashes correctly.
    EXPECT_EQ(jar->range, "bytes=4096-");
}

TEST_F(InstallCli, JavaChoicesThatDoNotFitAreRefused) {
    // A java 17 on PATH, while the version asks for 21.
    put_java(17);
    auto system = install({"1.21.1", "--java", "system"});
    EXPECT_EQ(system.status, 1);
    EXPECT_NE(system.err.find("is Java 17; 1.21.1 needs Java 21"), std::string::npos) << system.err;
    // A path to a file that does not exist is refused as not an executable.
    auto path = install({"1.21.1", "--java", (home / "nowhere/java").string()});
    EXPECT_EQ(path.status, 1);
    EXPECT_NE(path.err.find("is not an executable"), std::string::npos) << path.err;
    // auto passes over a java too old for the version and takes the vendor's runtime.
    auto automatic = install({"1.21.1"});
    ASSERT_EQ(automatic.status, 0) << automatic.err;
    // The chosen java lies under the runtime directory, so the vendor's runtime was installed
    // instead of using the old java on PATH.
    EXPECT_NE(report(automatic)["java"].get<std::string>().find(game.runtime_dir), std::string::npos);
}

TEST_F(InstallCli, ALinkPlantedInTheGameDirectoryIsNotFollowed) {
    put_java(21);
    TempDir outside;
    fs::create_directories(gamedir());
    // libraries is a link to a directory outside the game directory. The install must refuse it
    // instead of writing through it, and the outside directory staying empty confirms this.
    fs::create_directory_symlink(outside.path(), gamedir() / "libraries");
    auto r = install({"1.21.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing the symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(InstallCli, UnsafeNamesInTheDocumentsStopTheInstall) {
    put_java(21);
    const std::string index_path = GameFixture::mirror_path(game.asset_index_url);
    std::string index = *mirror.get(index_path);
    // An index of an older, virtual kind whose names become files.
    std::string evil =
        R"({"virtual":true,"objects":{"../../../escape.txt":{"hash":")" + std::string(40, 'a') + R"(","size":1}}})";
    // The mirror now serves a tampered index with a name that climbs three levels up.
    mirror.put(index_path, evil);
    auto version = platform::json::parse(*mirror.get(GameFixture::mirror_path(game.version_url)));
    ASSERT_TRUE(version);
    (*version)["assetIndex"]["sha1"] = sha1_hex(evil);
    (*version)["assetIndex"]["size"] = evil.size();
    // The edited document is written where the game directory keeps version documents, so install
    // reads this copy of it.
    home.write("game/versions/1.21.1/1.21.1.json", version->dump());
    auto r = install({"1.21.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("../../../escape.txt"), std::string::npos) << r.err;
    // Neither HOME nor its parent may receive the file, so the refused name never reached the file
    // system.
    EXPECT_FALSE(fs::exists(home / "escape.txt"));
    EXPECT_FALSE(fs::exists(home.path().parent_path() / "escape.txt"));
}

TEST_F(InstallCli, NeoForgeRunsItsInstallerWithTheChosenJava) {
    const std::string version = "21.1.77";
    const std::string jar_path =
        fmt::format("/neoforge/releases/net/neoforged/neoforge/{0}/neoforge-{0}-installer.jar", version);
    extra_env["QUILL_NEOFORGE_MAVEN_BASE"] = mirror.base() + "/neoforge";
    // The list holds an older line, two 21.1 releases and a beta. Only 21.1.77 has an installer on
    // the mirror, and the report must name it.
    mirror.put("/neoforge/api/maven/versions/releases/net/neoforged/neoforge",
               R"({"isSnapshot":false,"versions":["20.4.237","21.1.5","21.1.77","21.1.80-beta"]})");
    mirror.put(jar_path, "installer jar bytes");
    // A .sha1 file next to the installer holds its hash, so the downloaded bytes can be checked
    // against it.
    mirror.put(jar_path + ".sha1", sha1_hex("installer jar bytes"));
    const std::string library = "/neoforge/releases/net/neoforged/fancy/1.0/fancy-1.0.jar";
    mirror.put(library, "fancy");
    // The profile the installer writes inherits from 1.21.1 and adds one library served by the
    // mirror, with its hash and size 5, which is the length of "fancy".
    const std::string profile = fmt::format(
        R"({{"id":"neoforge-{0}","inheritsFrom":"1.21.1","type":"release","mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher",)"
        R"("libraries":[{{"name":"net.neoforged:fancy:1.0","downloads":{{"artifact":{{"path":"net/neoforged/fancy/1.0/fancy-1.0.jar",)"
        R"("url":"{1}{2}","sha1":"{3}","size":5}}}}}}]}})",
        version, mirror.base(), library, sha1_hex("fancy"));
    home.write("neoforge-profile.json", profile);
    // The stand-in installer checks what the real one needs, then writes the profile as it would.
    put_java(21, fmt::format(R"(set -e
[ "$1" = -jar ] && [ -f "$2" ] && [ "$3" = --install-client ] && [ -f "$4/launcher_profiles.json" ] || {{ echo "bad arguments: $*"; exit 3; }}
echo "installing into $4"
mkdir -p "$4/versions/neoforge-{0}"
cp "{1}" "$4/versions/neoforge-{0}/neoforge-{0}.json"
)",
                             version, (home / "neoforge-profile.json").string()));
    auto r = install({"1.21.1", "--loader", "neoforge"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report(r)["version"], "neoforge-" + version);
    EXPECT_EQ(read_text(gamedir() / "libraries/net/neoforged/fancy/1.0/fancy-1.0.jar"), "fancy");
    // quill writes launcher_profiles.json with an empty profile map into the game directory, which
    // the installer script requires before it runs.
    EXPECT_EQ(read_text(gamedir() / "launcher_profiles.json"), "{\"profiles\":{}}\n");
    expect_files(game.vanilla_files);

    // A failing installer is shown with the end of its log.
    fs::remove_all(gamedir() / "versions" / ("neoforge-" + version));
    put_java(21, "echo 'processor failed: no mappings'; exit 4");
    // A version after the colon picks that exact release instead of the newest one.
    auto failed = install({"1.21.1", "--loader", "neoforge:" + version});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("the NeoForge installer failed with status 4"), std::string::npos) << failed.err;
    // The installer's own output line has to appear in quill's error text.
    EXPECT_NE(failed.err.find("processor failed: no mappings"), std::string::npos) << failed.err;
}

TEST_F(InstallCli, OlderNativesInstallTheClassifierForThisMachine) {
    // A smaller game with neither runtime nor loader, whose libraries use the older natives
    // classifiers.
    game = make_game(mirror, GameOptions{.assets = 20, .runtime = false, .fabric = false, .old_natives = true});
    put_java(21);
    auto r = install({"1.21.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_files(game.vanilla_files);
    bool natives = false;
    // One expected file must be the 64-bit Linux natives jar, so the classifier matching this
    // machine was the one installed.
    for (const auto& f : game.vanilla_files) natives = natives || f.path.ends_with("natives-linux-64.jar");
    EXPECT_TRUE(natives);
}

TEST_F(InstallCli, OnATerminalOneProgressLineIsRedrawn) {
    put_java(21);
    // The variables are set in this test process itself, so the child started on the terminal
    // inherits them.
    for (const auto& [name, value] : game.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("PATH", ((home / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    auto program = start_on_terminal({QUILL_BINARY, "install", "1.21.1", "--game-dir", gamedir().string()});
    ASSERT_GT(program.pid, 0);
    std::string screen;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{program.master, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            char buffer[4096];
            ssize_t n = ::read(program.master, buffer, sizeof buffer);
            if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
            // A read of zero or an error means the terminal side closed, and that ends the loop.
            if (n <= 0) break;
        } else if (::waitpid(program.pid, &status, WNOHANG) == program.pid) {
            program.pid = -1;
            break;
        }
    }
    // If the loop ended on the deadline or on a closed terminal, the child has not been reaped
    // yet, so this waits for its status.
    if (program.pid > 0) ::waitpid(program.pid, &status, 0);
    ::close(program.master);
    ::close(program.slave);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    // A carriage return shows the progress line was redrawn in place, and the JSON report still
    // reaches the terminal afterwards.
    EXPECT_NE(screen.find("\r"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" files, "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\"version\""), std::string::npos) << screen;
}

TEST_F(InstallCli, BadArgumentsAndUnknownVersionsAreRefused) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"1.21.1", "--loader", "forge"}, {"../1.21.1"}, {"1.21.1", "--loader", "fabric:"}, {"9.9.9"}}) {
        auto r = install(args);
        // Any non-zero status passes here, but every case must print an "Error: " line.
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace quill::test
