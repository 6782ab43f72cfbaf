#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/http_get.hpp"
#include "support/status_server.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* PROMETHEUS = "/usr/bin/prometheus";

// A port free now on 127.0.0.1 (the kernel's pick), for a program that takes no port 0.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Asks Prometheus's HTTP API until the query's answer holds `expected`.
std::string query_until(std::uint16_t port, const std::string& encoded_query, const std::string& expected) {
    std::string body;
    for (int i = 0; i < 300; ++i) {
        body = http_get(port, "/api/v1/query?query=" + encoded_query, 5s).body;
        if (body.find(expected) != std::string::npos) return body;
        std::this_thread::sleep_for(100ms);
    }
    return body;
}

// The exporter as users run it: a real Prometheus scrapes `quill monitor` (the saved list) and,
// through the multi-target pattern, /probe; its query API then answers for quill_server_up.
TEST(MonitorPrometheus, ARealPrometheusScrapesTheMonitorAndAnswersForQuillServerUp) {
    ASSERT_TRUE(std::filesystem::exists(PROMETHEUS)) << "scripts/install-deps.sh installs Debian's prometheus";
    TempDir dir;
    StatusServer lobby(StatusServer::Mode::Answer,
                       R"({"version": {"name": "1.21.1", "protocol": 767}, "players": {"max": 20, "online": 3}})");
    dir.write("home/.quill/servers.json", R"({"servers": [{"name": "Lobby", "address": "127.0.0.1", "port": )" +
                                              std::to_string(lobby.port()) + "}]}");
    Background monitor(QUILL_BINARY, {"monitor", "--listen", "127.0.0.1:0", "--interval", "1", "--timeout", "1"},
                       {{"HOME", (dir / "home").string()}});
    ASSERT_TRUE(monitor.wait_for_log("monitor: listening on")) << monitor.log();
    std::smatch m;
    const std::string log = monitor.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")));
    const std::string monitor_address = "127.0.0.1:" + m[1].str();

    const std::uint16_t prometheus_port = free_port();
    const auto config = dir.write("prometheus.yml", R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quill
    static_configs:
      - targets: [')" + monitor_address + R"(']
  - job_name: quill_probe
    metrics_path: /probe
    static_configs:
      - targets: ['127.0.0.1:)" + std::to_string(lobby.port()) +
                                                        R"(']
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: ')" + monitor_address + R"('
)");
    Background prometheus(PROMETHEUS,
                          {"--config.file=" + config.string(), "--storage.tsdb.path=" + (dir / "tsdb").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
    ASSERT_TRUE(prometheus.started());

    const std::string saved =
        query_until(prometheus_port, "quill_server_up%7Bjob%3D%22quill%22%7D", "\"server\":\"Lobby\"");
    EXPECT_NE(saved.find("\"server\":\"Lobby\""), std::string::npos) << saved << "\n" << prometheus.log();
    EXPECT_NE(saved.find("\"1\"]"), std::string::npos) << saved;
    const std::string probed =
        query_until(prometheus_port, "quill_server_players_online%7Bjob%3D%22quill_probe%22%7D", "\"3\"]");
    EXPECT_NE(probed.find("\"3\"]"), std::string::npos) << probed << "\n" << prometheus.log();
}

}  // namespace
}  // namespace quill::test
