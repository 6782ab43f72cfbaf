#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/http_get.hpp"
#include "support/loopback_peer.hpp"
#include "support/run.hpp"
#include "support/status_server.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const std::string STATUS = R"({"version": {"name": "Paper 1.21.1", "protocol": 767}, "players": {"max": 20, )"
                           R"("online": 4}, "description": "A <b>cosy</b> server"})";

std::string entry(const std::string& name, std::uint16_t port) {
    return R"({"name": ")" + name + R"(", "address": "127.0.0.1", "port": )" + std::to_string(port) + "}";
}

std::string list_of(const std::vector<std::string>& entries) {
    std::string text = "{\"servers\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + entries[i];
    return text + "]}";
}

// Replaces the file in one step, as `servers add` does.
void replace_file(const std::filesystem::path& path, const std::string& text) {
    const auto part = path.string() + ".part";
    {
        std::ofstream out(part);
        out << text;
    }
    std::filesystem::rename(part, path);
}

// `quill monitor` in the background; the port it reports listening on.
struct Monitor {
    Background process;
    std::uint16_t port = 0;

    Monitor(const std::vector<std::string>& args, const TempDir& home)
        : process(QUILL_BINARY, with_defaults(args), {{"HOME", home.path().string()}}) {
        if (!process.wait_for_log("monitor: listening on http://127.0.0.1:")) return;
        std::smatch m;
        const std::string log = process.log();
        if (std::regex_search(log, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+)/)"))) {
            port = static_cast<std::uint16_t>(std::stoi(m[1]));
        }
    }
    static std::vector<std::string> with_defaults(std::vector<std::string> args) {
        args.insert(args.begin(), "monitor");
        for (const char* a : {"--listen", "127.0.0.1:0"}) args.push_back(a);
        return args;
    }
    // The metrics once `rounds` rounds have finished.
    std::string metrics_after(int rounds) {
        for (int i = 0; i < 200; ++i) {
            auto answer = http_get(port, "/metrics");
            std::smatch m;
            if (std::regex_search(answer.body, m, std::regex(R"(quill_monitor_rounds_total (\d+))")) &&
                std::stoi(m[1]) >= rounds) {
                return answer.body;
            }
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }
};

TEST(MonitorCli, ServesMetricsThePageJsonAndProbesAndStopsOnSigterm) {
    TempDir home;
    StatusServer lobby(StatusServer::Mode::Answer, STATUS);
    RefusingPort closed;
    home.write(".quill/servers.json", list_of({entry("Lobby", lobby.port()), entry("Closed", closed.port())}));
    Monitor monitor({"--interval", "0.3", "--timeout", "1"}, home);
    ASSERT_NE(monitor.port, 0) << monitor.process.log();
    EXPECT_NE(monitor.process.log().find("(2 servers)"), std::string::npos);

    const std::string metrics = monitor.metrics_after(2);
    const std::string lobby_labels = "server=\"Lobby\",address=\"127.0.0.1:" + std::to_string(lobby.port()) + "\"";
    EXPECT_NE(metrics.find("quill_server_up{" + lobby_labels + "} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("quill_server_players_online{" + lobby_labels + "} 4\n"), std::string::npos);
    EXPECT_NE(metrics.find("quill_server_info{" + lobby_labels + ",version=\"Paper 1.21.1\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("quill_server_up{server=\"Closed\","), std::string::npos);
    EXPECT_NE(metrics.find("result=\"refused\"} "), std::string::npos);
    auto head = http_get(monitor.port, "/metrics");
    EXPECT_NE(head.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << head.headers;

    auto page = http_get(monitor.port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("A &lt;b&gt;cosy&lt;/b&gt; server"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Connection refused"), std::string::npos) << page.body;  // the whole chain
    auto json = http_get(monitor.port, "/api/servers");
    EXPECT_EQ(json.status, 200);
    EXPECT_NE(json.body.find("\"players_online\": 4"), std::string::npos) << json.body;
    EXPECT_NE(json.body.find("\"last_success\": "), std::string::npos);
    EXPECT_EQ(http_get(monitor.port, "/healthz").body, "ok\n");
    EXPECT_EQ(http_get(monitor.port, "/nothing").status, 404);

    // The multi-target form: one address probed now.
    auto probe = http_get(monitor.port, "/probe?target=127.0.0.1:" + std::to_string(lobby.port()) + "&timeout=2");
    EXPECT_EQ(probe.status, 200);
    EXPECT_NE(probe.body.find("quill_server_up{server=\"127.0.0.1:" + std::to_string(lobby.port())), std::string::npos)
        << probe.body;
    const struct {
        std::string query;
        std::string error;
    } bad[] = {
        {"/probe", "the target parameter is missing"},
        {"/probe?target=host:port", "address host:port"},
        {"/probe?target=127.0.0.1:1&timeout=0", "timeout must be seconds above 0 and at most 60"},
        {"/probe?target=127.0.0.1:1&timeout=abc", "timeout must be seconds above 0 and at most 60"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.query);
        auto answer = http_get(monitor.port, c.query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find(c.error), std::string::npos) << answer.body;
    }

    monitor.process.signal(SIGTERM);
    const int status = monitor.process.wait_exit(5s);
    ASSERT_NE(status, -1) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(MonitorCli, ReloadsTheListOnSighupAndWhenTheFileChanges) {
    TempDir home;
    StatusServer first(StatusServer::Mode::Answer, STATUS);
    StatusServer second(StatusServer::Mode::Answer, STATUS);
    const auto list = home.write("servers.json", list_of({entry("First", first.port())}));
    Monitor monitor({"--list", list.string(), "--interval", "0.2", "--timeout", "1"}, home);
    ASSERT_NE(monitor.port, 0) << monitor.process.log();
    EXPECT_NE(monitor.metrics_after(2).find("server=\"First\""), std::string::npos);

    // SIGHUP reads the file again even when it did not change.
    monitor.process.signal(SIGHUP);
    EXPECT_TRUE(monitor.process.wait_for_log("monitor: reloaded " + list.string() + " (1 servers)", 5s))
        << monitor.process.log();

    // A change is noticed by itself; the server kept keeps counting.
    replace_file(list, list_of({entry("First", first.port()), entry("Second", second.port())}));
    EXPECT_TRUE(monitor.process.wait_for_log("(2 servers)", 5s)) << monitor.process.log();
    std::string metrics;
    for (int i = 0; i < 100 && metrics.find("server=\"Second\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        metrics = http_get(monitor.port, "/metrics").body;
    }
    EXPECT_NE(metrics.find("quill_server_up{server=\"Second\""), std::string::npos) << metrics;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(metrics, m, std::regex(R"(probes_total\{server="First",[^}]*result="ok"\} (\d+))")));
    EXPECT_GE(std::stoi(m[1]), 3);

    // A broken file leaves the servers as they were.
    replace_file(list, "{not json");
    EXPECT_TRUE(monitor.process.wait_for_log("the servers stay as they were", 5s)) << monitor.process.log();
    EXPECT_NE(http_get(monitor.port, "/metrics").body.find("quill_monitor_servers 2\n"), std::string::npos);
}

TEST(MonitorCli, UsageErrors) {
    TempDir home;
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--interval", "0"}, "--interval must be at least 0.1 and at most 86400 seconds"},
        {{"--timeout", "0"}, "--timeout must be above 0 and at most 600 seconds"},
        {{"--listen", "example.test:80"}, "--listen example.test:80: the host must be an IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = {"monitor", "127.0.0.1:1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = run_quill(args, {.env = {{"HOME", home.path().string()}}, .timeout = 20s});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // A port already taken is said, not ignored.
    StatusServer taken(StatusServer::Mode::Silent);
    auto busy = run_quill({"monitor", "127.0.0.1:1", "--listen", taken.address()},
                          {.env = {{"HOME", home.path().string()}}, .timeout = 20s});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("listen on " + taken.address()), std::string::npos) << busy.err;
}

}  // namespace
}  // namespace quill::test
