#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/demo_server.hpp"
#include "support/http_mock.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"
#include "support/temp_dir.hpp"
#include "fixtures/zip_writer.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

RunResult chat(const DemoServer& server, const std::string& input, std::vector<std::string> extra = {},
               RunOptions::Env env = {}) {
    std::vector<std::string> args = {"chat", "127.0.0.1", "Steve", "--port", server.port()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_quill(args, {.env = std::move(env), .stdin_text = input, .timeout = 60s});
}

// A conversation through a pipe: chat is echoed as the player's chat, commands answered as system
// chat, a /say and a whisper decorated by their chat types, a death answered by a respawn; the end
// of the input leaves in order once the answers came.
TEST(ChatCli, HoldsAConversationThroughAPipe) {
    DemoServer server({"--view", "1"});
    ASSERT_FALSE(server.port().empty());
    auto run = chat(server, "hello there\n/list\n/say hi all\n/msg psst\n/kill\nbye\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "<Steve> hello there\nran /list\n[Server] hi all\nAlex whispers to you: psst\nSteve died\n<Steve> bye\n")
        << run.err;
    const std::string log = server.log_with("client: closed the connection");
    EXPECT_NE(log.find("play: command kill"), std::string::npos) << log;
    EXPECT_NE(log.find("play: respawn"), std::string::npos) << log;
    EXPECT_NE(log.find("client: closed the connection"), std::string::npos) << log;
}

TEST(ChatCli, JsonGivesOneObjectPerMessage) {
    DemoServer server({"--view", "0"});
    auto run = chat(server, "hi\n", {"--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"kind":"player","sender":"Steve","text":"<Steve> hi","component":"hi"})"
                       "\n");
}

TEST(ChatCli, WhatTheServerWouldRefuseIsNotSent) {
    DemoServer server({"--view", "0", "--secure-chat"});
    const std::string too_long(257, 'a');
    auto run = chat(server, too_long +
                                "\nbad \xC2\xA7"
                                "4 colour\nunsigned\n/list\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("not sent: a chat message has at most 256 characters"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not sent: chat may not hold the section sign"), std::string::npos) << run.err;
    // A server that enforces secure chat: chat without a key is refused here, commands still go.
    EXPECT_NE(run.err.find("not sent: the server enforces secure chat and quill has no profile key"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "ran /list\n");
    EXPECT_EQ(server.log_with("client: closed the connection").find("play: chat"), std::string::npos);
}

// With an installed client jar in the game directory, its English texts are used.
TEST(ChatCli, TextsComeFromAnInstalledClientJar) {
    DemoServer server({"--view", "0"});
    TempDir home;
    const auto jar = home / ".minecraft/versions/1.21.1/1.21.1.jar";
    std::filesystem::create_directories(jar.parent_path());
    fixtures::write_zip(jar, {{"assets/minecraft/lang/en_us.json",
                               R"({"chat.type.text": "%s says: %s", "death.attack.generic": "%1$s is no more"})"}});
    auto run = chat(server, "hi\n/kill\n", {}, {{"HOME", home.path().string()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Steve says: hi\nSteve is no more\n");

    // A jar that is not one is said, and the built-in texts serve.
    std::filesystem::resize_file(jar, 10);
    auto broken = chat(server, "hi\n", {}, {{"HOME", home.path().string()}});
    EXPECT_EQ(broken.out, "<Steve> hi\n");
    EXPECT_NE(broken.err.find("chat texts: read " + jar.string()), std::string::npos) << broken.err;
}

// A stored Microsoft account signs its chat: the key pair comes from the services (here made by
// OpenSSL's own tool and labelled as the services label it), the chat session follows the join on
// the encrypted connection, and the server checks each message's signature with the session's key.
TEST(ChatCli, AStoredMicrosoftAccountSignsItsChat) {
    TempDir home;
    const auto private_pem = (home / "private.pem").string(), public_pem = (home / "public.pem").string();
    ASSERT_EQ(run_program("/usr/bin/openssl",
                          {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", private_pem})
                  .status,
              0);
    ASSERT_EQ(run_program("/usr/bin/openssl", {"pkey", "-in", private_pem, "-pubout", "-out", public_pem}).status, 0);
    auto as_services_send = [](std::string pem, const std::string& label) {
        for (auto at = pem.find(label); at != std::string::npos; at = pem.find(label, at + 4 + label.size())) {
            pem.insert(at, "RSA ");
        }
        std::string escaped;
        for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        return escaped;
    };
    HttpMock services;
    services.on(
        "POST", "/player/certificates",
        MockResponse{.body = R"({"keyPair":{"privateKey":")" + as_services_send(read_text(private_pem), "PRIVATE KEY") +
                             R"(","publicKey":")" + as_services_send(read_text(public_pem), "PUBLIC KEY") +
                             R"("},"publicKeySignatureV2":"c2lnbmVk","expiresAt":"2099-01-01T00:00:00.000000Z"})"});
    services.on("POST", "/session/minecraft/join", MockResponse{.status = 204});
    const auto accounts = home.write(
        ".quill/accounts.json",
        R"({"accounts":[{"name":"Alex","uuid":"0123456789abcdef0123456789abcdef","kind":"microsoft",)"
        R"("access_token":"game-token","expires_at":4000000000,"client_id":"app","refresh_token":"refresh"}]})");
    ::chmod(accounts.parent_path().c_str(), 0700);
    ::chmod(accounts.c_str(), 0600);

    DemoServer server({"--view", "0", "--encrypt", "--secure-chat"});
    auto run = run_quill({"chat", "127.0.0.1", "--account", "Alex", "--port", server.port()},
                         {.env = {{"HOME", home.path().string()},
                                  {"QUILL_SERVICES_BASE", services.base()},
                                  {"QUILL_SESSION_BASE", services.base()}},
                          .stdin_text = "signed hello\n/say hi there\n/msg Steve hello you\n/list\nand again\n",
                          .timeout = 60s});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "<Alex> signed hello\n[Server] hi there\nAlex whispers to you: Steve hello you\nran /list\n"
              "<Alex> and again\n")
        << run.err;
    const std::string log = server.log_with("client: closed the connection");
    EXPECT_NE(log.find("play: chat session"), std::string::npos) << log;
    EXPECT_NE(log.find("play: chat signed hello (signature verified)"), std::string::npos) << log;
    // The message arguments of say and msg go out signed, each with the next index of the chain
    // (the last chat verifies only if they took theirs); list has none and goes out unsigned.
    const std::string verified_argument = "play: command argument message (signature verified)";
    const auto say = log.find("play: command say hi there\n");
    const auto msg = log.find("play: command msg Steve hello you\n");
    const auto list = log.find("play: command list\n");
    ASSERT_TRUE(say < msg && msg < list && list != std::string::npos) << log;
    EXPECT_LT(log.find(verified_argument, say), msg) << log;
    EXPECT_LT(log.find(verified_argument, msg), list) << log;
    EXPECT_EQ(log.find("play: command argument", list), std::string::npos) << log;
    EXPECT_NE(log.find("play: chat and again (signature verified)"), std::string::npos) << log;
    bool asked = false;
    for (const auto& request : services.requests()) {
        if (request.path == "/player/certificates") asked = request.authorization == "Bearer game-token";
    }
    EXPECT_TRUE(asked);
}

// Typed on a terminal: what is typed goes out, the end of input (Ctrl-D) leaves, and the
// terminal, which the shell shares, is left blocking as it was.
TEST(ChatCli, OnATerminalTheEndOfInputLeavesAndTheTerminalIsLeftAsItWas) {
    DemoServer server({"--view", "0"});
    auto program = start_on_terminal({QUILL_BINARY, "chat", "127.0.0.1", "Steve", "--port", server.port()});
    ASSERT_GT(program.pid, 0);
    std::string screen;
    bool typed = false;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{program.master, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            char buf[1024];
            const ssize_t n = ::read(program.master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
        }
        if (!typed && server.log_with("").find("play: teleport confirmed") != std::string::npos) {
            const std::string typing = "typed line\n\x04";  // Ctrl-D at the start of a line ends the input
            (void)!::write(program.master, typing.data(), typing.size());
            typed = true;
        }
        if (::waitpid(program.pid, &status, WNOHANG) == program.pid) break;
        status = -1;
    }
    if (status == -1) {
        ::kill(program.pid, SIGKILL);
        ::waitpid(program.pid, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("<Steve> typed line"), std::string::npos) << screen;
    EXPECT_EQ(::fcntl(program.slave, F_GETFL) & O_NONBLOCK, 0);
    ::close(program.master);
    ::close(program.slave);
}

TEST(ChatCli, AKickEndsTheRunWithItsReason) {
    DemoServer server({"--view", "0"});
    auto run = chat(server, "/kick\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("disconnected: Kicked: by command"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quill::test
