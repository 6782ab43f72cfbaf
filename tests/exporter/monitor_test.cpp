#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/http_server.hpp"
#include "exporter/monitor.hpp"
#include "net/event_loop.hpp"
#include "net/resolver.hpp"
#include "net/socket.hpp"
#include "support/http_get.hpp"
#include "support/loopback_peer.hpp"
#include "support/status_server.hpp"

namespace quill::exporter {
namespace {

using namespace std::chrono_literals;
using test::StatusServer;

const std::string STATUS =
    R"({"version": {"name": "1.21.1", "protocol": 767}, "players": {"max": 20, "online": 2}, "description": "hi"})";

std::string line_of(const std::string& text, const std::string& start) {
    const auto at = text.find(start);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

TEST(Monitor, OneRoundOverServersThatAnswerAnswerLateStaySilentRefuseAndSendGarbage) {
    StatusServer answering(StatusServer::Mode::Answer, STATUS);
    StatusServer late(StatusServer::Mode::Answer, STATUS, 1500ms);
    StatusServer silent(StatusServer::Mode::Silent);
    StatusServer garbage(StatusServer::Mode::Garbage);
    test::RefusingPort refusing;
    net::EventLoop loop;
    Monitor monitor(loop, nullptr, {.interval = 300ms, .timeout = 700ms});
    std::vector<MonitoredServer> servers;
    for (const auto& [name, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"answering", answering.port()},
                                                                                       {"late", late.port()},
                                                                                       {"silent", silent.port()},
                                                                                       {"garbage", garbage.port()},
                                                                                       {"refusing", refusing.port()}}) {
        servers.push_back({name, "127.0.0.1:" + std::to_string(port), {"127.0.0.1", port, false}});
    }
    monitor.set_servers(servers);
    monitor.start();
    // Nothing is served before the first round has finished.
    EXPECT_EQ(monitor.metrics()->find("quill_server_up{"), std::string::npos);
    ASSERT_TRUE(loop.run_until([&] { return monitor.rounds() >= 1; }));
    std::string metrics = *monitor.metrics();
    auto labels = [&](const std::string& name) {
        for (const auto& s : servers) {
            if (s.name == name) return "{server=\"" + name + "\",address=\"" + s.address + "\"";
        }
        return std::string();
    };
    EXPECT_EQ(line_of(metrics, "quill_server_up" + labels("answering")),
              "quill_server_up" + labels("answering") + "} 1");
    EXPECT_NE(line_of(metrics, "quill_server_players_online" + labels("answering")).find("} 2"), std::string::npos);
    const std::pair<const char*, const char*> results[] = {
        {"answering", "ok"}, {"late", "timeout"}, {"silent", "timeout"}, {"garbage", "error"}, {"refusing", "refused"}};
    for (const auto& [name, result] : results) {
        SCOPED_TRACE(name);
        EXPECT_EQ(line_of(metrics, "quill_server_probes_total" + labels(name) + ",result=\"" + result + "\""),
                  "quill_server_probes_total" + labels(name) + ",result=\"" + result + "\"} 1")
            << metrics;
    }
    EXPECT_NE(metrics.find("quill_monitor_servers 5\n"), std::string::npos);

    // Rounds go on by themselves; a server removed is gone, the ones kept keep their counters.
    servers.erase(servers.begin() + 1, servers.begin() + 4);
    monitor.set_servers(servers);
    ASSERT_TRUE(loop.run_until([&] { return monitor.rounds() >= 3; }));
    metrics = *monitor.metrics();
    EXPECT_EQ(metrics.find("server=\"late\""), std::string::npos);
    EXPECT_NE(metrics.find("quill_server_probes_total" + labels("refusing") + ",result=\"refused\"} 3"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("quill_monitor_servers 2\n"), std::string::npos);
    EXPECT_NE(metrics.find("quill_monitor_rounds_total 3\n"), std::string::npos);
    const std::string json = *monitor.servers_json();
    EXPECT_NE(json.find("\"name\": \"answering\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"last_success\": \"20"), std::string::npos) << json;
    EXPECT_NE(json.find("\"last_success\": null"), std::string::npos) << json;
}

TEST(Monitor, AProbeAnswersOneServersMetricsApartFromTheRounds) {
    StatusServer answering(StatusServer::Mode::Answer, STATUS);
    net::EventLoop loop;
    Monitor monitor(loop, nullptr, {.interval = 60s, .timeout = 2s});
    auto server = server_from_address(answering.address());
    ASSERT_TRUE(server);
    std::string answer;
    monitor.probe(*server, 2s, [&](std::string metrics) { answer = std::move(metrics); });
    EXPECT_EQ(monitor.probes_in_flight(), 1u);
    ASSERT_TRUE(loop.run_until([&] { return !answer.empty() && monitor.probes_in_flight() == 0; }));
    EXPECT_NE(answer.find("quill_server_up{server=\"" + answering.address() + "\",address=\"" + answering.address() +
                          "\"} 1"),
              std::string::npos)
        << answer;
    EXPECT_EQ(monitor.rounds(), 0u);
}

// ---- HTTP serving ----

struct Served {
    net::EventLoop loop;
    std::unique_ptr<HttpServer> server;
    std::atomic<bool> stop = false;
    std::thread thread;

    explicit Served(HttpHandler handler, HttpLimits limits = {}) {
        auto started = HttpServer::start(loop, *net::numeric_address("127.0.0.1", 0), std::move(handler), limits);
        EXPECT_TRUE(started) << started.error().chain();
        if (started) server = std::move(*started);
        thread = std::thread([this] {
            while (!stop) (void)loop.run_once(std::chrono::steady_clock::now() + 20ms);
        });
    }
    ~Served() {
        stop = true;
        thread.join();
    }
    std::uint16_t port() const { return server ? server->port() : 0; }
};

TEST(HttpServer, AnswersAGetAndRefusesWhatIsNotOne) {
    Served served([](const HttpRequest& request, HttpRespond respond) {
        const auto target = request.query.find("target");
        respond({200, "text/plain", request.path + "?" + (target != request.query.end() ? target->second : "")});
    });
    ASSERT_NE(served.port(), 0);
    auto now = test::http_get(served.port(), "/echo?target=a%20b%3A1");
    EXPECT_EQ(now.status, 200);
    EXPECT_EQ(now.body, "/echo?a b:1");
    auto post = test::http_exchange(
        served.port(), "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    EXPECT_EQ(post.status, 405);
    const std::string huge =
        "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto too_large = test::http_exchange(served.port(), huge, 5s);
    EXPECT_TRUE(too_large.status == 414 || too_large.status == 431 || too_large.status == 0) << too_large.status;
}

TEST(HttpServer, ALaterAnswerComesWhenTheHandlerGivesIt) {
    std::vector<HttpRespond> waiting;
    Served* self = nullptr;
    Served served([&](const HttpRequest&, HttpRespond respond) {
        waiting.push_back(std::move(respond));
        self->loop.after(300ms, [&] {
            for (auto& r : waiting) r({200, "text/plain", "late"});
            waiting.clear();
        });
    });
    self = &served;
    auto answer = test::http_get(served.port(), "/probe");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "late");
}

TEST(HttpServer, SlowAndIdleClientsDoNotStopAScrapeAndAreClosedInTime) {
    // Both ends of a thousand connections live in this process, as quill raises its own limit.
    net::raise_open_file_limit();
    if (net::connection_budget() < 2100) GTEST_SKIP() << "the open-file limit is below 2,200";
    Served served(
        [](const HttpRequest&, HttpRespond respond) {
            respond({200, "text/plain", "metrics"});
        },
        {.connections = 2048, .idle = 2s, .request_time = 3s});
    ASSERT_NE(served.port(), 0);
    // A thousand connections that say nothing, and one that sends a byte at a time, never idle.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = test::connect_loopback(served.port());
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 1000u);
    const int slow = test::connect_loopback(served.port());
    ASSERT_GE(slow, 0);
    const std::string trickle = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool slow_closed = false;
    for (std::size_t i = 0; i < trickle.size() && !slow_closed; ++i) {
        if (::send(slow, &trickle[i], 1, MSG_NOSIGNAL) != 1) slow_closed = true;
        if (i % 4 == 0) {
            auto scrape = test::http_get(served.port(), "/metrics", 5s);
            EXPECT_EQ(scrape.status, 200);
            EXPECT_EQ(scrape.body, "metrics");
        }
        std::this_thread::sleep_for(250ms);
        char byte;
        const ssize_t got = ::recv(slow, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN)) slow_closed = true;
    }
    // The trickle (about 10 s) outlasts the request time (3 s), though it was never idle for 2 s.
    EXPECT_TRUE(slow_closed);
    // The idle ones were closed after the idle time, freeing their places.
    char byte;
    EXPECT_EQ(::recv(idle.front(), &byte, 1, MSG_DONTWAIT), 0);
    for (int fd : idle) ::close(fd);
    ::close(slow);
}

}  // namespace
}  // namespace quill::exporter
