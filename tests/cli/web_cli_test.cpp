#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/http_mock.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

constexpr const char* MANIFEST_PATH = "/mc/game/version_manifest_v2.json";

std::string jar_bytes() { return std::string("PK\x03\x04 a small jar\0\xFF", 18); }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A manifest with two releases and a snapshot; version documents and jars on the same mock.
void serve_game(HttpMock& mock, const std::string& client_sha1) {
    const std::string base = mock.base();
    mock.on("GET", MANIFEST_PATH,
            MockResponse{.body = R"({"versions":[{"id":"24w33a","type":"snapshot","url":")" + base +
                                 R"(/v/snap.json"},{"id":"1.21.1","type":"release","url":")" + base +
                                 R"(/v/1.21.1.json"},{"id":"1.20.4","type":"release","url":")" + base +
                                 R"(/v/1.20.4.json"}]})"});
    mock.on("GET", "/v/1.21.1.json",
            MockResponse{.body = R"({"id":"1.21.1","javaVersion":{"component":"j","majorVersion":21},)"
                                 R"("downloads":{"client":{"url":")" +
                                 base + R"(/jar/client.jar","sha1":")" + client_sha1 + R"(","size":999}}})"});
    const std::string server_sha1 = platform::to_hex(platform::sha1(platform::as_bytes("server jar")));
    mock.on("GET", "/v/1.20.4.json",
            MockResponse{.body = R"({"id":"1.20.4","downloads":{"server":{"url":")" + base +
                                 R"(/jar/server.jar","sha1":")" + server_sha1 + R"(","size":10}}})"});
    mock.on("GET", "/jar/client.jar", MockResponse{.body = jar_bytes(), .content_type = "application/java-archive"});
    mock.on("GET", "/jar/server.jar", MockResponse{.body = "server jar", .content_type = "application/java-archive"});
}

std::string jar_sha1() { return platform::to_hex(platform::sha1(platform::as_bytes(jar_bytes()))); }

std::size_t count_files(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WebCli, FetchDefaultsWriteVerifiedClientJar) {
    HttpMock mock;
    serve_game(mock, upper(jar_sha1()));  // a digest published in upper case still matches
    TempDir dir;
    auto r = run_quill({"fetch"}, {.env = {{"QUILL_MANIFEST_BASE", mock.base() + "/"}}, .cwd = dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "downloading " + mock.base() + "/jar/client.jar (999 bytes)\n");
    EXPECT_EQ(r.out, "saved client-1.21.1.jar (18 bytes, sha1 verified, java 21)\n");
    EXPECT_EQ(read_text(dir / "client-1.21.1.jar"), jar_bytes());
    EXPECT_EQ(count_files(dir.path()), 1u);

    auto server = run_quill({"fetch", "--kind", "server", "--version", "1.20.4"},
                            {.env = {{"QUILL_MANIFEST_BASE", mock.base()}}, .cwd = dir.path().string()});
    ASSERT_EQ(server.status, 0) << server.err;
    EXPECT_EQ(server.out, "saved server-1.20.4.jar (10 bytes, sha1 verified, java ?)\n");
    EXPECT_EQ(read_text(dir / "server-1.20.4.jar"), "server jar");
}

TEST(WebCli, FetchToStandardOutputKeepsTheJarClean) {
    HttpMock mock;
    serve_game(mock, jar_sha1());
    TempDir dir;
    auto r =
        run_quill({"fetch", "--out", "-"}, {.env = {{"QUILL_MANIFEST_BASE", mock.base()}}, .cwd = dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jar_bytes());
    EXPECT_EQ(r.err, "downloading " + mock.base() +
                         "/jar/client.jar (999 bytes)\nsaved - (18 bytes, sha1 verified, java 21)\n");
    EXPECT_EQ(count_files(dir.path()), 0u);

    // Bytes that fail the check never reach standard output.
    HttpMock bad;
    serve_game(bad, std::string(40, '0'));
    auto refused = run_quill({"fetch", "--out", "-"}, {.env = {{"QUILL_MANIFEST_BASE", bad.base()}}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
}

TEST(WebCli, FetchFailuresLeaveNoFile) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool bad_digest;
        std::string want_err;  // {base} is the mock's address, {got} the jar's digest
    };
    const Case cases[] = {
        {"unknown version", {"fetch", "--version", "9.9"}, false, "Error: version 9.9 not found in manifest\n"},
        {"unknown kind", {"fetch", "--kind", "bogus"}, false, "Error: no download named bogus\n"},
        {"digest mismatch",
         {"fetch", "--out", "kept.jar"},
         true,
         "downloading {base}/jar/client.jar (999 bytes)\n"
         "Error: sha1 mismatch: got {got}, expected 0123456789012345678901234567890123456789\n"},
        {"missing directory",
         {"fetch", "--out", "no/such/dir/x.jar"},
         false,
         "downloading {base}/jar/client.jar (999 bytes)\nError: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        serve_game(mock, c.bad_digest ? "0123456789012345678901234567890123456789" : jar_sha1());
        TempDir dir;
        dir.write("kept.jar", "old");
        auto r = run_quill(c.args, {.env = {{"QUILL_MANIFEST_BASE", mock.base()}}, .cwd = dir.path().string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string want = c.want_err;
        if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, mock.base());
        if (auto at = want.find("{got}"); at != std::string::npos) want.replace(at, 5, jar_sha1());
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(read_text(dir / "kept.jar"), "old");
        EXPECT_EQ(count_files(dir.path()), 1u);
        if (c.args[1] == "--version") {
            EXPECT_EQ(mock.requests().size(), 1u);  // no version document asked for
        }
    }
}

TEST(WebCli, AnswersLargerThanTheirBoundEndWithAClearError) {
    HttpMock mock;
    serve_game(mock, jar_sha1());
    const std::string big(5 << 20, ' ');
    mock.on("GET", "/big" + std::string(MANIFEST_PATH), MockResponse{.body = big});
    mock.on("GET", "/session/minecraft/profile/0123456789abcdef0123456789abcdef", MockResponse{.body = big});
    mock.on("GET", "/small" + std::string(MANIFEST_PATH),
            MockResponse{.body = R"({"versions":[{"id":"1.21.1","type":"release","url":")" + mock.base() +
                                 R"(/v/small.json"}]})"});
    mock.on("GET", "/v/small.json",
            MockResponse{.body = R"({"id":"1.21.1","downloads":{"client":{"url":")" + mock.base() +
                                 R"(/jar/client.jar","sha1":")" + jar_sha1() + R"(","size":17}}})"});
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        RunOptions::Env env;
        std::string want_err;
    };
    const std::string body_error = "\n\nCaused by:\n    0: read body\n    1: response body larger than ";
    const Case cases[] = {
        {"manifest",
         {"fetch"},
         {{"QUILL_MANIFEST_BASE", mock.base() + "/big"}},
         "Error: invalid manifest json" + body_error + "4 MiB\n"},
        {"profile",
         {"skin-fetch", "01234567-89ab-cdef-0123-456789abcdef"},
         {{"QUILL_SESSION_BASE", mock.base()}},
         "Error: GET " + mock.base() + "/session/minecraft/profile/0123456789abcdef0123456789abcdef" + body_error +
             "4 MiB\n"},
        {"jar larger than published",
         {"fetch"},
         {{"QUILL_MANIFEST_BASE", mock.base() + "/small"}},
         "downloading " + mock.base() +
             "/jar/client.jar (17 bytes)\nError: read body\n\nCaused by:\n"
             "    response body larger than 17 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_quill(c.args, {.env = c.env, .cwd = dir.path().string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.want_err);
        EXPECT_TRUE(peak_memory_within(r, 64)) << r.peak_rss_kb << " KiB";
    }
    EXPECT_EQ(count_files(dir.path()), 0u);
}

// A version manifest within the 4 MiB answer bound is read in little memory whatever fills it.
TEST(WebCli, ManifestsOfTheCheapestValuesAreRefusedInLittleMemory) {
    constexpr std::size_t bound = std::size_t{4} << 20;
    const auto fill = [&](const std::string& unit) {
        std::string text = R"({"versions": [)";
        for (bool first = true; text.size() + unit.size() + 3 <= bound; first = false)
            text += (first ? "" : ",") + unit;
        return text + "]}";
    };
    const std::string deep = std::string(400, '[') + std::string(400, ']');
    TempDir dir;
    for (const std::string unit : {"{}", "[]", "\"a\"", deep.c_str()}) {
        SCOPED_TRACE(unit.substr(0, 10));
        // One answer at a time: the child's peak counts what this process held when it forked.
        HttpMock mock;
        mock.on("GET", MANIFEST_PATH, MockResponse{.body = fill(unit)});
        auto r = run_quill({"fetch"}, {.env = {{"QUILL_MANIFEST_BASE", mock.base()}}, .cwd = dir.path().string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Error: invalid manifest json\n\nCaused by:\n    Failed to read JSON: more than 262144 values\n");
        EXPECT_TRUE(peak_memory_within(r, 64)) << r.peak_rss_kb << " KiB";
    }
    EXPECT_EQ(count_files(dir.path()), 0u);
}

TEST(WebCli, MatrixAndSweep) {
    HttpMock mock;
    serve_game(mock, jar_sha1());
    mock.on("GET", "/fabric/v2/versions/loader",
            MockResponse{.body = R"([{"version":"0.16.9"},{"version":"0.16.10"}])"});
    mock.on("GET", "/fabric/v2/versions/yarn/1.21.1", MockResponse{.body = R"([{"version":"1.21.1+build.3"}])"});
    mock.on("GET", "/api/maven/versions/releases/net/neoforged/neoforge",
            MockResponse{.body = R"({"versions":["20.4.1","21.1.1"]})"});
    RunOptions options{.env = {{"QUILL_MANIFEST_BASE", mock.base()},
                               {"QUILL_FABRIC_META_BASE", mock.base() + "/fabric/"},
                               {"QUILL_NEOFORGE_MAVEN_BASE", mock.base()}}};

    auto releases = run_quill({"matrix"}, options);
    ASSERT_EQ(releases.status, 0) << releases.err;
    EXPECT_EQ(releases.out, "[\n  \"1.21.1\",\n  \"1.20.4\"\n]\n");

    auto matrix = run_quill({"matrix", "--game", "1.21.1"}, options);
    ASSERT_EQ(matrix.status, 0) << matrix.err;
    EXPECT_EQ(matrix.out,
              "{\n  \"game\": \"1.21.1\",\n  \"fabric_loader\": [\n    \"0.16.10\",\n    \"0.16.9\"\n  ],\n"
              "  \"yarn\": [\n    \"1.21.1+build.3\"\n  ],\n  \"neoforge\": [\n    \"21.1.1\"\n  ]\n}\n");

    auto sweep = run_quill({"sweep", "--max-games", "1"}, options);
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    auto items = platform::json::parse(sweep.out);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0]["loader"], "fabric");
    EXPECT_EQ((*items)[0]["version"], "0.16.9");  // the service's order, not re-sorted
    EXPECT_EQ((*items)[3]["version"], "0.16.10");

    auto none = run_quill({"sweep", "--max-games", "0"}, options);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "[]\n");

    options.env["QUILL_MANIFEST_BASE"] = mock.base() + "/down";
    auto down = run_quill({"sweep"}, options);
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.err, "Error: failed to fetch version manifest\n\nCaused by:\n    HTTP status 404 from " +
                            mock.base() + "/down" + MANIFEST_PATH + "\n");
}

TEST(WebCli, SkinFetch) {
    HttpMock mock;
    // {"textures":{"SKIN":{"url":"http://t/s","metadata":{"model":"slim"}}}}
    mock.on(
        "GET", "/session/minecraft/profile/0123456789abcdef0123456789abcdef",
        MockResponse{
            .body =
                R"({"id":"0123456789abcdef0123456789abcdef","name":"Alex","properties":[)"
                R"({"name":"textures","value":"eyJ0ZXh0dXJlcyI6eyJTS0lOIjp7InVybCI6Imh0dHA6Ly90L3MiLCJtZXRhZGF0YSI6eyJtb2RlbCI6InNsaW0ifX19fQ=="}]})"});
    RunOptions options{.env = {{"QUILL_SESSION_BASE", mock.base()}}};
    auto r = run_quill({"skin-fetch", "01234567-89ab-cdef-0123-456789abcdef"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"skin_url\": \"http://t/s\",\n  \"cape_url\": null,\n  \"model\": \"slim\"\n}\n");

    auto bad = run_quill({"skin-fetch", "Alex"}, options);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: invalid UUID")) << bad.err;
    EXPECT_EQ(mock.requests().size(), 1u);  // nothing sent for a bad UUID
}

TEST(WebCli, AuthYggdrasilReadsPasswordFromPipe) {
    HttpMock mock;
    mock.on("POST", "/authenticate",
            MockResponse{.body = R"({"accessToken":"at","clientToken":"srv","selectedProfile":)"
                                 R"({"id":"0123456789abcdef0123456789abcdef","name":"Alex"}})"});
    const std::string authserver = mock.base() + "/";
    for (int run = 0; run < 2; ++run) {
        auto r = run_quill({"auth-yggdrasil", authserver, "alex@example.org"}, {.stdin_text = "  pass word \n"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "password: ");
        EXPECT_EQ(r.out,
                  "{\n  \"name\": \"Alex\",\n  \"uuid\": \"01234567-89ab-cdef-0123-456789abcdef\",\n"
                  "  \"access_token\": \"at\",\n  \"kind\": {\n    \"ThirdParty\": {\n"
                  "      \"authserver\": \"" +
                      authserver +
                      "\",\n      \"client_token\": \"srv\"\n"
                      "    }\n  }\n}\n");
    }
    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto first = platform::json::parse(requests[0].body);
    auto second = platform::json::parse(requests[1].body);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["password"], "pass word");
    EXPECT_EQ((*first)["username"], "alex@example.org");
    EXPECT_NE((*first)["clientToken"], (*second)["clientToken"]);

    // End of input gives an empty password; a rejected sign-in shows no secret.
    mock.on("POST", "/authenticate", MockResponse{.status = 403, .body = "{}"});
    auto rejected = run_quill({"auth-yggdrasil", authserver, "alex", "--password", "hunter2"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.err, "Error: yggdrasil authenticate\n\nCaused by:\n    HTTP status 403 from " + mock.base() +
                                "/authenticate\n");
    auto empty = run_quill({"auth-yggdrasil", authserver, "alex"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(platform::json::parse(mock.requests().back().body)->at("password"), "");
}

// Runs `quill auth-yggdrasil` on a pseudo-terminal, types `input` once the prompt shows and
// returns what the terminal displayed, the wait status and whether echo is on afterwards.
struct TerminalRun {
    std::string screen;
    int wait_status = 0;
    bool echo_after = false;
};

TerminalRun run_on_terminal(const std::string& authserver, const std::string& input) {
    const auto program = start_on_terminal({QUILL_BINARY, "auth-yggdrasil", authserver, "alex"});
    if (program.pid <= 0) {
        ADD_FAILURE() << "cannot start quill on a pseudo-terminal";
        return {};
    }
    const pid_t pid = program.pid;
    const int master = program.master;
    const int slave = program.slave;
    TerminalRun run;
    bool typed = false, exited = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) run.screen.append(buf, static_cast<std::size_t>(n));
        } else if (exited) {
            break;
        }
        if (!typed && run.screen.find("password: ") != std::string::npos) {
            // Give the program a moment to switch echo off after writing the prompt.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (::write(master, input.data(), input.size()) < 0) ADD_FAILURE() << "cannot type";
            typed = true;
        }
        if (!exited && ::waitpid(pid, &run.wait_status, WNOHANG) == pid) exited = true;
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.wait_status, 0);
        ADD_FAILURE() << "quill did not finish; screen: " << run.screen;
    }
    termios after{};
    ::tcgetattr(slave, &after);
    run.echo_after = (after.c_lflag & ECHO) != 0;
    ::close(master);
    ::close(slave);
    return run;
}

TEST(WebCli, PasswordTypedAtTerminalIsNotShownAndEchoComesBack) {
    HttpMock mock;
    mock.on("POST", "/authenticate",
            MockResponse{.body = R"({"accessToken":"at","clientToken":"srv","selectedProfile":)"
                                 R"({"id":"0123456789abcdef0123456789abcdef","name":"Alex"}})"});
    auto typed = run_on_terminal(mock.base(), "typed-secret\n");
    ASSERT_TRUE(WIFEXITED(typed.wait_status)) << typed.screen;
    EXPECT_EQ(WEXITSTATUS(typed.wait_status), 0) << typed.screen;
    EXPECT_EQ(typed.screen.find("typed-secret"), std::string::npos) << typed.screen;
    EXPECT_NE(typed.screen.find("\"access_token\": \"at\""), std::string::npos) << typed.screen;
    EXPECT_TRUE(typed.echo_after);
    ASSERT_EQ(mock.requests().size(), 1u);
    EXPECT_EQ(platform::json::parse(mock.requests()[0].body)->at("password"), "typed-secret");

    // Ctrl-C at the prompt ends the program by SIGINT with the terminal's echo restored.
    auto interrupted = run_on_terminal(mock.base(), "half\x03");
    ASSERT_TRUE(WIFSIGNALED(interrupted.wait_status)) << interrupted.screen;
    EXPECT_EQ(WTERMSIG(interrupted.wait_status), SIGINT);
    EXPECT_EQ(interrupted.screen.find("half"), std::string::npos) << interrupted.screen;
    EXPECT_TRUE(interrupted.echo_after);
    EXPECT_EQ(mock.requests().size(), 1u);
}

TEST(WebCli, JoinsAndDeviceCode) {
    HttpMock mock;
    mock.on("POST", "/sessionserver/session/minecraft/join", MockResponse{.status = 204});
    mock.on("POST", "/session/join", MockResponse{.status = 204});
    mock.on("POST", "/consumers/oauth2/v2.0/devicecode",
            MockResponse{.body = R"({"device_code":"d","user_code":"ABCD","verification_uri":"https://v.test/x",)"
                                 R"("expires_in":900,"interval":5,"message":"ignored"})"});
    RunOptions options{.env = {{"QUILL_SERVICES_BASE", mock.base()}, {"QUILL_MICROSOFT_BASE", mock.base()}}};

    auto ygg = run_quill({"auth-yggdrasil-join", mock.base(), "tok", "01234567-89ab-cdef-0123-456789abcdef", "-5f"});
    ASSERT_EQ(ygg.status, 0) << ygg.err;
    EXPECT_EQ(ygg.out, "join ok\n");
    auto ms = run_quill({"microsoft-join", "tok", "0123456789abcdef0123456789abcdef", "5f"}, options);
    ASSERT_EQ(ms.status, 0) << ms.err;
    EXPECT_EQ(ms.out, "microsoft join ok\n");
    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Profile texts go out exactly as typed.
    EXPECT_EQ(requests[0].body,
              R"({"accessToken":"tok","selectedProfile":"01234567-89ab-cdef-0123-456789abcdef","serverId":"-5f"})");
    EXPECT_EQ(requests[1].body,
              R"({"accessToken":"tok","selectedProfile":"0123456789abcdef0123456789abcdef","serverId":"5f"})");

    auto device = run_quill({"auth-microsoft-device", "--client-id", "00000000-app"}, options);
    ASSERT_EQ(device.status, 0) << device.err;
    EXPECT_EQ(device.out, "user code: ABCD\nopen: https://v.test/x\nexpires in 900s (poll every 5s)\n");

    auto denied = run_quill({"microsoft-join", "secret-token", "p", "s"},
                            {.env = {{"QUILL_SERVICES_BASE", mock.base() + "/nowhere"}}});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.err.find("secret-token"), std::string::npos);
    EXPECT_TRUE(denied.err.starts_with("Error: minecraft session join\n")) << denied.err;
}

}  // namespace
}  // namespace quill::test
