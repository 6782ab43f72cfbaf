#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/demo_server.hpp"
#include "support/loopback_peer.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace quill::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST(SwarmCli, FiftyPlayersJoinStayChatAndLeaveInOrder) {
    DemoServer server({"--view", "1", "--compression", "256"});
    ASSERT_FALSE(server.port().empty());
    auto run = run_quill({"swarm", "127.0.0.1", "--port", server.port(), "--count", "50", "--rate", "100", "--stay",
                          "2", "--chat-every", "1", "hello there", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["players"], 50);
    EXPECT_EQ(report["joined"], 50);
    EXPECT_EQ(report["failed"], 0);
    EXPECT_EQ(report["kicked"], 0);
    // The stay is counted in time, not columns: a slow server (a sanitizer build) may not have
    // sent all nine columns of each player by then.
    const int columns = report["columns"].get<int>();
    EXPECT_GT(columns, 0);
    EXPECT_LE(columns, 50 * 9);
    EXPECT_GE(report["chat_sent"].get<int>(), 50);
    // Keep alives by when they came: the windows add up to the whole.
    int windowed = 0;
    for (const auto& window : report["keep_alive_over_time"]) windowed += window["count"].get<int>();
    EXPECT_EQ(windowed, report["keep_alive_interval"]["count"].get<int>());
    for (const char* phase : {"connect", "login", "configuration", "first_column"}) {
        SCOPED_TRACE(phase);
        const auto& spread = report["phases"][phase];
        const int reached = spread["count"].get<int>();
        if (std::string(phase) == "first_column") {
            EXPECT_GE(reached, 1);
            EXPECT_LE(reached, 50);
        } else {
            EXPECT_EQ(reached, 50);
        }
        EXPECT_LE(spread["min_ms"].get<double>(), spread["median_ms"].get<double>());
        EXPECT_LE(spread["median_ms"].get<double>(), spread["p99_ms"].get<double>());
        EXPECT_LE(spread["p99_ms"].get<double>(), spread["max_ms"].get<double>());
    }
    // Every player said its line and left in order: the server read the end of each stream.
    const auto log = server.log_with("client: closed the connection");
    EXPECT_GE(count_of(log, "play: chat hello there"), 50u);
    for (int i = 0; i < 40 && count_of(server.log_with(""), "client: closed the connection") < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(count_of(server.log_with(""), "client: closed the connection"), 50u);
}

TEST(SwarmCli, KicksAreGroupedByReasonAndFailuresMakeTheExitStatus) {
    {
        DemoServer server({"--kick-every", "5", "--kick-reason", "server full"});
        ASSERT_FALSE(server.port().empty());
        auto run = run_quill(
            {"swarm", "127.0.0.1", "--port", server.port(), "--count", "20", "--rate", "200", "--stay", "1", "--json"});
        // Kicked players had joined: the run is a success.
        ASSERT_EQ(run.status, 0) << run.err;
        auto report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["joined"], 20);
        EXPECT_EQ(report["kicked"], 4);
        EXPECT_EQ(report["kicks"]["Kicked: server full"], 4);
    }
    {
        // An online-mode server (it asks for encryption) ends each player with a clear error.
        DemoServer server({"--encrypt"});
        ASSERT_FALSE(server.port().empty());
        auto run = run_quill({"swarm", "127.0.0.1", "--port", server.port(), "--count", "3", "--stay", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("failed (3): the server asked for encryption (online mode); swarm joins offline-mode "
                               "servers only"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.err.find("Error: 3 of 3 players did not join"), std::string::npos) << run.err;
    }
    {
        RefusingPort refusing;
        auto run =
            run_quill({"swarm", "127.0.0.1", "--port", std::to_string(refusing.port()), "--count", "2", "--stay", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(
            run.out.find("failed (2): connect 127.0.0.1:" + std::to_string(refusing.port()) + ": Connection refused"),
            std::string::npos)
            << run.out;
    }
}

// A server that stops answering mid-run: every player times out (after the 15 s a silent server
// gets), the time-outs are counted and the run ends.
TEST(SwarmCli, AServerThatStopsAnsweringEndsTheRunWithTimeOuts) {
    DemoServer server({"--view", "1"});
    ASSERT_FALSE(server.port().empty());
    auto stopper = std::thread([&server] {
        server.log_with("play: all columns sent");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        server.stop_answering();
    });
    auto run = run_quill(
        {"swarm", "127.0.0.1", "--port", server.port(), "--count", "3", "--rate", "100", "--stay", "600", "--json"});
    stopper.join();
    ASSERT_EQ(run.status, 0) << run.err;
    auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["joined"], 3);
    EXPECT_EQ(report["lost"], 3);
    EXPECT_EQ(report["losses"]["timed out after 15 s"], 3);
}

TEST(SwarmCli, JoinsStartAtTheRateAsked) {
    DemoServer server({});
    ASSERT_FALSE(server.port().empty());
    auto run = run_quill(
        {"swarm", "127.0.0.1", "--port", server.port(), "--count", "6", "--rate", "10", "--stay", "1", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto starts = nlohmann::json::parse(run.out)["join_starts"].get<std::vector<double>>();
    ASSERT_EQ(starts.size(), 6u);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        // One every 100 ms, never early, and not far behind on an idle loop.
        EXPECT_GE(starts[i], 0.1 * static_cast<double>(i) - 0.001);
        EXPECT_LT(starts[i], 0.1 * static_cast<double>(i) + 0.25);
    }
}

// On a terminal the live line is redrawn; Ctrl-C then leaves every session in order and the
// report covers what happened so far.
TEST(SwarmCli, CtrlCLeavesEverySessionInOrderAndReports) {
    DemoServer server({"--view", "1"});
    ASSERT_FALSE(server.port().empty());
    const auto program = start_on_terminal({QUILL_BINARY, "swarm", "127.0.0.1", "--port", server.port(), "--count", "5",
                                            "--rate", "100", "--stay", "600"});
    ASSERT_GT(program.pid, 0);
    const pid_t pid = program.pid;
    const int master = program.master;
    ::close(program.slave);
    std::string screen;
    int wait_status = 0;
    bool interrupted = false, exited = false;
    // Generous for sanitizer builds on a busy machine; a normal run takes about a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                screen.append(buf, static_cast<std::size_t>(n));
            } else if (exited) {
                break;  // the terminal's other side is gone with the program
            }
        } else if (exited) {
            break;
        }
        // Interrupted once every player holds its columns: the demo server writes a batch without
        // reading, so a leave in the middle of one would meet a reset, not an orderly close.
        if (!interrupted && screen.find("joined 5 / joining 0") != std::string::npos &&
            count_of(server.log_with(""), "play: all columns sent") == 5) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        if (!exited && ::waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wait_status, 0);
    }
    ::close(master);
    ASSERT_TRUE(interrupted) << screen;
    ASSERT_TRUE(exited) << screen;
    ASSERT_TRUE(WIFEXITED(wait_status)) << screen;
    EXPECT_EQ(WEXITSTATUS(wait_status), 0) << screen;
    EXPECT_NE(screen.find("\rjoined "), std::string::npos) << screen;
    EXPECT_NE(screen.find("players 5: joined 5, failed 0, kicked 0, lost 0"), std::string::npos) << screen;
    for (int i = 0; i < 40 && count_of(server.log_with(""), "client: closed the connection") < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(count_of(server.log_with(""), "client: closed the connection"), 5u) << server.log_with("");
}

TEST(SwarmCli, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--count", "1001"}, "--count over 1000 needs --yes-i-own-this-server"},
        {{"--count", "10", "--prefix", "AVeryLongPrefix"},
         "player name AVeryLongPrefix10 is longer than 16 characters"},
        {{"--count", "5", "--prefix", "bad name"}, "--prefix may hold only letters, digits and _"},
        {{"--count", "5", "--rate", "0"}, "--rate must be above 0"},
        {{"--count", "5", "--chat-every", "0", "hi"}, "--chat-every takes whole seconds above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = {"swarm", "127.0.0.1", "--port", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = run_quill(args);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace quill::test
