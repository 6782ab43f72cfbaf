/*
 * Drives the quill binary's launch command end to end against a mirrored game fixture. A shell
 * script installed as home/bin/java answers -version and otherwise runs whatever body a test gives
 * it. The fixture's quill helper merges the fixture environment, any extra variables, a PATH and
 * HOME rooted in a temporary directory, and appends --game-dir. dry_run adds --dry-run and parses
 * stdout as JSON with java, main_class, jvm, game, classpath and natives_directory fields, which
 * tests read through after and has. Other tests start the game for real and inspect the files its
 * script leaves in the game directory, or spawn quill directly so they can signal it.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "support/game_fixture.hpp"
#include "support/game_mirror.hpp"
#include "support/http_mock.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;

// Each test starts with a fresh mirror, a 30-asset game without a bundled runtime, and a java
// script that exits 0. A test may replace the game, the script or extra_env before it calls quill.
class LaunchCli : public ::testing::Test {
protected:
    void SetUp() override {
        // With no runtime in the fixture, the dry run's java is expected to be the script at
        // home/bin/java that put_java writes.
        game = make_game(mirror, GameOptions{.assets = 30, .runtime = false});
        put_java("exit 0");
    }

    // Takes args by value so --game-dir can be appended without touching the caller's list.
    // extra_env is applied after game.env, so a name set in both takes the extra value; PATH and
    // HOME are set last and override both.
    RunResult quill(std::vector<std::string> args) {
        RunOptions options;
        for (const auto& [name, value] : game.env) options.env[name] = value;
        for (const auto& [name, value] : extra_env) options.env[name] = value;
        // home/bin comes first so the script shadows any java in the system directories.
        options.env["PATH"] = (home / "bin").string() + ":/usr/bin:/bin";
        options.env["HOME"] = home.path().string();
        args.insert(args.end(), {"--game-dir", gamedir().string()});
        return run_quill(args, options);
    }

    // Uses EXPECT rather than ASSERT, so a failed exit or unparsable output still returns an empty
    // Value and the test goes on. last_out keeps stdout and stderr together, so a test can check
    // that a secret appears in neither.
    Value dry_run(std::vector<std::string> args) {
        args.push_back("--dry-run");
        auto r = quill(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto parsed = platform::json::parse(r.out);
        EXPECT_TRUE(parsed) << r.out;
        last_out = r.out + r.err;
        return parsed ? *parsed : Value{};
    }

    fs::path gamedir() const { return home / "game"; }
    // Absolute path string under the game directory, for comparing with the paths quill prints.
    std::string game_path(const std::string& relative) const { return (gamedir() / relative).string(); }

    // A stand-in java of version 21 on PATH that runs `script` as the game.
    void put_java(const std::string& script) {
        // The -version branch prints to stderr in java's own format, so the probe reads version
        // 21. Any other first argument runs `script`, with the launch arguments still in $@.
        auto path = home.write("bin/java", fmt::format("#!/bin/sh\n"
                                                       "if [ \"$1\" = -version ]; then\n"
                                                       "  echo 'openjdk version \"21.0.3\" 2024-04-16' >&2; exit 0\n"
                                                       "fi\n{}\n",
                                                       script));
        // owner_all replaces the existing mode bits; the script needs the execute bit to be
        // started as java.
        fs::permissions(path, fs::perms::owner_all);
    }

    // The value after `flag` in the game arguments, or nothing.
    static std::optional<std::string> after(const Value& args, const std::string& flag) {
        // The loop stops one short of the end so args[i + 1] stays in range. It returns the value
        // after the first match, and an empty or one-element array gives nullopt. For example,
        // [--width, 1280] with --width gives "1280".
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == flag) return args[i + 1].get<std::string>();
        }
        return std::nullopt;
    }
    static bool has(const Value& args, const std::string& value) {
        return std::find(args.begin(), args.end(), value) != args.end();
    }

    // Serves the fixture's files and records requests; clear_requests and requests let a test
    // prove that a launch fetched nothing.
    GameMirror mirror;
    // Built from mirror in SetUp. Its env is passed to every quill run, and version_url, fabric_id
    // and fabric_files describe what it serves.
    GameFixture game;
    // Temporary HOME: the game directory, bin/java and .quill/accounts.json all live under it.
    TempDir home;
    // Variables a test adds to later quill runs, such as service base URLs for the account test.
    std::map<std::string, std::string> extra_env;
    std::string last_out;
};

// Checks the whole dry-run JSON of an offline launch, then that a repeat run is identical and asks
// the mirror nothing, and that leaving out the version picks the installed one.
TEST_F(LaunchCli, DryRunOfAVanillaVersionHasTheCommandLineTheGameExpects) {
    auto out = dry_run({"launch", "1.21.1", "--offline", "Steve"});
    EXPECT_EQ(out["java"], (home / "bin/java").string());
    EXPECT_EQ(out["main_class"], "net.minecraft.client.main.Main");
    const Value& game_args = out["game"];
    // The access token is masked as *** in dry-run output. An offline player gets offline_uuid of
    // the name, an empty clientId and xuid, and userType legacy.
    const std::map<std::string, std::string> expected{
        {"--username", "Steve"},
        {"--version", "1.21.1"},
        {"--gameDir", gamedir().string()},
        {"--assetsDir", game_path("assets")},
        {"--assetIndex", "17"},
        {"--uuid", platform::offline_uuid("Steve").to_simple()},
        {"--accessToken", "***"},
        {"--clientId", ""},
        {"--xuid", ""},
        {"--userType", "legacy"},
        {"--versionType", "release"},
    };
    // A missing flag makes after return nullopt, which never equals a string, so an absent flag
    // also fails.
    for (const auto& [flag, value] : expected) EXPECT_EQ(after(game_args, flag), value) << flag;
    // Optional features must stay off when their options are not given.
    for (const char* absent : {"--demo", "--width", "--quickPlayMultiplayer", "--quickPlayPath", "--server"}) {
        EXPECT_FALSE(has(game_args, absent)) << absent;
    }

    const Value& jvm = out["jvm"];
    const std::string natives = game_path("versions/1.21.1/natives");
    EXPECT_TRUE(has(jvm, "-Djava.library.path=" + natives));
    EXPECT_TRUE(has(jvm, "-Dminecraft.launcher.brand=quill"));
    EXPECT_TRUE(has(jvm, "-Dlog4j.configurationFile=" + game_path("assets/log_configs/client-1.12.xml")));
    // 2048m is the heap when --memory is absent; the next test shows --memory 4096 giving
    // -Xmx4096m.
    EXPECT_TRUE(has(jvm, "-Xmx2048m"));
    EXPECT_FALSE(has(jvm, "-XstartOnFirstThread"));
    EXPECT_EQ(out["natives_directory"], natives);

    // The classpath: every library that applies here once, each installed, then the game's jar.
    std::vector<std::string> classpath = out["classpath"].get<std::vector<std::string>>();
    // ASSERT so that back() is never called on an empty vector.
    ASSERT_FALSE(classpath.empty());
    EXPECT_EQ(classpath.back(), game_path("versions/1.21.1/1.21.1.jar"));
    // A set of the same entries has the same size only if no path repeats.
    EXPECT_EQ(std::set<std::string>(classpath.begin(), classpath.end()).size(), classpath.size());
    std::string joined;
    for (const auto& entry : classpath) {
        EXPECT_TRUE(fs::is_regular_file(entry)) << entry;
        EXPECT_EQ(entry.find("natives-windows"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("natives-macos"), std::string::npos) << entry;
        // Rebuilds the colon-joined classpath in order; this exact string must appear as one JVM
        // argument.
        joined += (joined.empty() ? "" : ":") + entry;
    }
    EXPECT_TRUE(has(jvm, joined));
    // At least one linux natives jar stays on the classpath, while the windows and macos ones were
    // filtered out above.
    EXPECT_NE(joined.find("natives-linux"), std::string::npos);

    // Installed now: the same launch asks no server.
    mirror.clear_requests();
    auto again = dry_run({"launch", "1.21.1", "--offline", "Steve"});
    // The two dry runs are compared as whole JSON values, so every path and argument must be the
    // same from run to run.
    EXPECT_EQ(again, out);
    EXPECT_TRUE(mirror.requests().empty());
    // The newest installed version is the default.
    EXPECT_EQ(dry_run({"launch", "--offline", "Steve"})["game"], game_args);
}

TEST_F(LaunchCli, ServerAndWindowSizeUseQuickPlayAndTheResolutionFeature) {
    auto out = dry_run({"launch", "1.21.1", "--offline", "Steve", "--server", "play.example.net:25570", "--width",
                        "1280", "--height", "720", "--memory", "4096", "--jvm-arg=-XX:+UseZGC"});
    const Value& game_args = out["game"];
    EXPECT_EQ(after(game_args, "--quickPlayMultiplayer"), "play.example.net:25570");
    EXPECT_EQ(after(game_args, "--width"), "1280");
    EXPECT_EQ(after(game_args, "--height"), "720");
    // For this version --server becomes --quickPlayMultiplayer and is not passed through as is.
    EXPECT_FALSE(has(game_args, "--server"));
    EXPECT_FALSE(has(game_args, "--quickPlaySingleplayer"));
    EXPECT_TRUE(has(out["jvm"], "-Xmx4096m"));
    // A --jvm-arg value is passed to the JVM as given.
    EXPECT_TRUE(has(out["jvm"], "-XX:+UseZGC"));
}

TEST_F(LaunchCli, AnOlderVersionTakesItsArgumentStringAndUnpacksItsNatives) {
    // A smaller game whose natives come in the older packaged form, so the launch has to unpack
    // them.
    game = make_game(mirror, GameOptions{.assets = 10, .runtime = false, .fabric = false, .old_natives = true});
    // The version as a pre-1.13 document: one argument string, no `arguments`.
    auto document = platform::json::parse(*mirror.get(GameFixture::mirror_path(game.version_url)));
    ASSERT_TRUE(document);
    // Dropping arguments and adding minecraftArguments turns the document into the older format.
    // It is written over the installed copy so that the launch reads this edited document.
    document->erase("arguments");
    (*document)["minecraftArguments"] =
        "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
        "${game_assets} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
        "--userProperties ${user_properties} --userType ${user_type}";
    home.write("game/versions/1.21.1/1.21.1.json", document->dump());

    auto out = dry_run({"launch", "1.21.1", "--offline", "Steve", "--server", "old.example.net"});
    const Value& game_args = out["game"];
    EXPECT_EQ(after(game_args, "--username"), "Steve");
    // Offline, --userProperties is filled with an empty JSON object.
    EXPECT_EQ(after(game_args, "--userProperties"), "{}");
    EXPECT_EQ(after(game_args, "--server"), "old.example.net");
    // In the older format the server goes to --server and --port, with the port set to 25565 when
    // the host names none.
    EXPECT_EQ(after(game_args, "--port"), "25565");
    // find returning 0 means the -cp value starts with the libraries directory.
    EXPECT_EQ(after(out["jvm"], "-cp").value_or("").find(game_path("libraries")), 0u);
    // The natives-linux-64 jars are unpacked into the natives directory, not put on the classpath.
    for (const auto& entry : out["classpath"]) {
        EXPECT_EQ(entry.get<std::string>().find("natives-linux-64"), std::string::npos) << entry;
    }

    // Started for real (the stand-in java lists what the natives directory holds).
    put_java("ls -R \"$(echo \"$@\" | sed 's/.*-Djava.library.path=\\([^ ]*\\).*/\\1/')\"");
    auto r = quill({"launch", "1.21.1", "--offline", "Steve"});
    ASSERT_EQ(r.status, 0) << r.err;
    bool library = false;
    // The natives directory must hold at least one .so and nothing from META-INF, which the
    // unpacking leaves out.
    for (const auto& entry : fs::recursive_directory_iterator(gamedir() / "versions/1.21.1/natives")) {
        EXPECT_EQ(entry.path().string().find("META-INF"), std::string::npos) << entry.path();
        library = library || entry.path().extension() == ".so";
    }
    EXPECT_TRUE(library);
    EXPECT_NE(r.out.find(".so"), std::string::npos) << r.out;
}

// Installs the fabric loader for 1.21.1, then dry-runs the child profile by its own id.
TEST_F(LaunchCli, AFabricProfileTakesItsMainClassAndLibrariesFromTheChild) {
    auto installed = quill({"install", "1.21.1", "--loader", "fabric"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    auto out = dry_run({"launch", game.fabric_id, "--offline", "Steve"});
    EXPECT_EQ(out["main_class"], "net.fabricmc.loader.impl.launch.knot.KnotClient");
    EXPECT_TRUE(has(out["jvm"], "-DFabricMcEmu= net.minecraft.client.main.Main "));
    EXPECT_EQ(after(out["game"], "--version"), game.fabric_id);
    std::string classpath;
    // Joined with newlines so find can look for any path as a substring.
    for (const auto& entry : out["classpath"]) classpath += entry.get<std::string>() + "\n";
    // Libraries that the fabric profile supersedes in the parent must be gone, every library among
    // fabric_files must be present, and the parent's game jar must still be there.
    for (const auto& superseded : game.fabric_superseded) {
        EXPECT_EQ(classpath.find(superseded), std::string::npos) << superseded;
    }
    for (const auto& file : game.fabric_files) {
        if (file.path.starts_with("libraries/")) {
            EXPECT_NE(classpath.find(file.path), std::string::npos) << file.path;
        }
    }
    EXPECT_NE(classpath.find("versions/1.21.1/1.21.1.jar"), std::string::npos);
}

// A game token as the services issue it: a JWT whose claims name the Xbox user.
std::string jwt_with_xuid(const std::string& xuid) {
    // Here the xuid is 2535400000000001, which makes the claims 35 bytes long: 9 before the xuid,
    // 16 for it and 10 after it.
    std::string claims = R"({"xuid":")" + xuid + R"(","exp":1})";
    std::string payload;
    // The base64url alphabet. The payload is encoded without '=' padding, as JWT segments are.
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t i = 0;
    // Each full 3-byte group packs into 24 bits, read 6 bits at a time from bit 18 down, giving
    // four characters.
    for (; i + 2 < claims.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(claims[i]) << 16) | (static_cast<unsigned char>(claims[i + 1]) << 8) |
                     static_cast<unsigned char>(claims[i + 2]);
        for (int s = 18; s >= 0; s -= 6) payload += ALPHABET[(v >> s) & 63];
    }
    // A leftover single byte gives two characters, and two leftover bytes give three. The 35-byte
    // claims above form 11 groups and leave 2 bytes, so 44 + 3 = 47 characters.
    if (claims.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(claims[i]) << 16;
        payload += ALPHABET[(v >> 18) & 63];
        payload += ALPHABET[(v >> 12) & 63];
    } else if (claims.size() - i == 2) {
        unsigned v = (static_cast<unsigned char>(claims[i]) << 16) | (static_cast<unsigned char>(claims[i + 1]) << 8);
        payload += ALPHABET[(v >> 18) & 63];
        payload += ALPHABET[(v >> 12) & 63];
        payload += ALPHABET[(v >> 6) & 63];
    }
    // The header and signature segments are fixed; only the middle segment carries the xuid.
    return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2lnbmF0dXJl";
}

TEST_F(LaunchCli, AStoredMicrosoftAccountIsRefreshedStoredAndNeverShown) {
    // Each step of the account refresh chain is answered at the path quill calls. The last step
    // returns the JWT, whose xuid claim quill has to read.
    HttpMock services;
    const std::string token = jwt_with_xuid("2535400000000001");
    services.on("POST", "/consumers/oauth2/v2.0/token",
                MockResponse{.body = R"({"access_token":"ms-access","refresh_token":"ms-refresh","expires_in":3600})"});
    services.on("POST", "/user/authenticate",
                MockResponse{.body = R"({"Token":"xbl-token","DisplayClaims":{"xui":[{"uhs":"u1"}]}})"});
    services.on("POST", "/xsts/authorize",
                MockResponse{.body = R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"u1"}]}})"});
    services.on("POST", "/authentication/login_with_xbox",
                MockResponse{.body = R"({"access_token":")" + token + R"(","expires_in":86400})"});
    services.on("GET", "/entitlements/mcstore", MockResponse{.body = R"({"items":[{"name":"game_minecraft"}]})"});
    services.on("GET", "/minecraft/profile",
                MockResponse{.body = R"({"id":"0123456789abcdef0123456789abcdef","name":"Alex"})"});
    // Each service base variable points at the mock, so no request leaves the test.
    for (const char* name :
         {"QUILL_MICROSOFT_BASE", "QUILL_XBOX_USER_BASE", "QUILL_XSTS_BASE", "QUILL_SERVICES_BASE"}) {
        extra_env[name] = services.base();
    }
    // The stored account holds old-game-token and a refresh token. Afterwards the file has to hold
    // the new token.
    auto accounts =
        home.write(".quill/accounts.json", R"({"accounts":[{"name":"Alex","uuid":"0123456789abcdef0123456789abcdef",)"
                                           R"("kind":"microsoft","access_token":"old-game-token","expires_at":1000,)"
                                           R"("client_id":"app","refresh_token":"old-refresh"}]})");
    ::chmod(accounts.parent_path().c_str(), 0700);
    ::chmod(accounts.c_str(), 0600);

    // The only stored account is used without being named.
    auto out = dry_run({"launch", "1.21.1"});
    const Value& game_args = out["game"];
    EXPECT_EQ(after(game_args, "--username"), "Alex");
    EXPECT_EQ(after(game_args, "--uuid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(after(game_args, "--accessToken"), "***");
    EXPECT_EQ(after(game_args, "--userType"), "msa");
    EXPECT_EQ(after(game_args, "--clientId"), "app");
    // This value comes only from the claims inside the returned token, since the mocks give no
    // xuid anywhere else.
    EXPECT_EQ(after(game_args, "--xuid"), "2535400000000001");
    // The new token appears nowhere in quill's output, yet it is saved to the accounts file.
    EXPECT_EQ(last_out.find(token), std::string::npos);
    EXPECT_NE(read_text(accounts).find(token), std::string::npos);

    // Two stored accounts and none named: the choice is the player's.
    auto list = platform::json::parse(read_text(accounts));
    ASSERT_TRUE(list);
    // A copy of the refreshed first account, renamed, so the two accounts differ only by name.
    Value second = (*list)["accounts"][0];
    second["name"] = "Bea";
    (*list)["accounts"].push_back(second);
    home.write(".quill/accounts.json", list->dump());
    auto ambiguous = quill({"launch", "1.21.1", "--dry-run"});
    // With two accounts and no --account, quill exits 1 and lists the names it could pick.
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_NE(ambiguous.err.find("choose one with --account: Alex, Bea"), std::string::npos) << ambiguous.err;
    EXPECT_EQ(after(dry_run({"launch", "1.21.1", "--account", "Bea"})["game"], "--username"), "Bea");
    // An --account name that is not stored is refused with status 1.
    auto missing = quill({"launch", "1.21.1", "--account", "Nobody", "--dry-run"});
    EXPECT_EQ(missing.status, 1);
}

TEST_F(LaunchCli, AGameThatFailsIsReportedWithItsCrashReportAndLastLines) {
    // crash-reports is a relative path, so the expected report path under the game directory shows
    // that java runs with the game directory as its working directory.
    put_java(R"(mkdir -p crash-reports
echo '---- Minecraft Crash Report ----' > crash-reports/crash-2026-12-14_10.00.00-client.txt
i=1; while [ $i -le 25 ]; do echo "game line $i"; i=$((i+1)); done
echo 'fatal: out of cheese' >&2
exit 3)");
    auto r = quill({"launch", "1.21.1", "--offline", "Steve"});
    // quill exits with the game's own status.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("game line 1\n"), std::string::npos);  // the output passes through
    EXPECT_NE(r.err.find("the game exited with status 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("crash report: " + game_path("crash-reports/crash-2026-12-14_10.00.00-client.txt")),
              std::string::npos)
        << r.err;
    const auto tail = r.err.substr(r.err.find("the last"));
    EXPECT_NE(tail.find("game line 25"), std::string::npos);
    EXPECT_NE(tail.find("fatal: out of cheese"), std::string::npos);
    EXPECT_EQ(tail.find("game line 6\n"), std::string::npos) << tail;

    // Its own exit status, whatever it is, and its output in a log file when asked.
    put_java("echo to the log; exit 0");
    // With --log, the game's output goes to the file, which holds exactly the one echoed line.
    auto logged = quill({"launch", "1.21.1", "--offline", "Steve", "--log", (home / "game.log").string()});
    EXPECT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(read_text(home / "game.log"), "to the log\n");
}

TEST_F(LaunchCli, DetachStartsTheGameInItsOwnSessionAndReturns) {
    // The sleep means quill returns before the game writes its file, so the file can only come
    // from a game that outlives quill.
    put_java("sleep 0.3; echo started > started.txt");
    auto r = quill({"launch", "1.21.1", "--offline", "Steve", "--detach"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("started the game (pid "), std::string::npos) << r.out;
    // Polls for up to 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && !fs::exists(gamedir() / "started.txt"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fs::exists(gamedir() / "started.txt"));
}

TEST_F(LaunchCli, SignalsArePassedOnToTheGame) {
    // Installs first so that the spawned launch finds the version already in place.
    ASSERT_EQ(quill({"install", "1.21.1"}).status, 0);
    // The game notes the signal it got and ends as a game does on it.
    put_java("trap 'echo term > got-signal.txt; exit 143' TERM; echo ready > ready.txt; while :; do sleep 0.05; done");
    // Spawned directly rather than through run_quill, because the test needs the pid to send the
    // signal.
    std::vector<std::string> args{QUILL_BINARY, "launch",     "1.21.1",          "--offline",
                                  "Steve",      "--game-dir", gamedir().string()};
    // The same PATH, HOME and fixture variables that the quill helper sets, built by hand as
    // NAME=value strings.
    std::vector<std::string> env{"HOME=" + home.path().string(), "PATH=" + (home / "bin").string() + ":/usr/bin:/bin"};
    for (const auto& [name, value] : game.env) env.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // argv and envp point into args and env, which must stay alive until posix_spawn returns. Both
    // lists end in nullptr as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so QUILL_BINARY must be a path to the binary.
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    // Waits up to 200 × 25 ms = 5 s for ready.txt. The script writes it after setting its trap, so
    // the signal cannot arrive before the handler exists.
    for (int i = 0; i < 200 && !fs::exists(gamedir() / "ready.txt"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(fs::exists(gamedir() / "ready.txt"));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 143 is the status the trap exits with, and quill has to return it as its own.
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(read_text(gamedir() / "got-signal.txt"), "term\n");
}

TEST_F(LaunchCli, BadOptionsAreRefused) {
    // --width without --height, a host with a space, a port above 65535, --account together with
    // --offline, and a launch with nothing installed.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"launch", "1.21.1", "--offline", "Steve", "--width", "800"},
             {"launch", "1.21.1", "--offline", "Steve", "--server", "bad host"},
             {"launch", "1.21.1", "--offline", "Steve", "--server", "host:99999"},
             {"launch", "1.21.1", "--offline", "Steve", "--account", "Alex"},
             {"launch", "--offline", "Steve"},  // nothing installed yet
         }) {
        auto r = quill(args);
        EXPECT_NE(r.status, 0) << fmt::format("{}", fmt::join(args, " "));
        EXPECT_FALSE(r.err.empty());
        // A refused launch prints nothing to stdout.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
}  // namespace quill::test
