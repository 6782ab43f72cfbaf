#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/monitor.hpp"
#include "protocol/status.hpp"

namespace quill::exporter {
namespace {

ServerState up_state(std::string name, std::string address) {
    ServerState state{.server = {std::move(name), std::move(address), {}}};
    protocol::StatusResult result;
    result.latency_ms = 12;
    result.status.players = protocol::Players{20, 3};
    result.status.version = protocol::Version{"Paper 1.21.1", 767};
    result.status.description = platform::json::Value("A <b>server</b>");
    protocol::PingReport report;
    report.result = result;
    state.record(report, 1'700'000'000);
    return state;
}

ServerState down_state(std::string name, std::string address, Error error) {
    ServerState state{.server = {std::move(name), std::move(address), {}}};
    protocol::PingReport report;
    report.result = std::unexpected(std::move(error));
    state.record(report, 1'700'000'000);
    return state;
}

// metric name -> the label sets it has (each as its text between the braces), and its values.
struct Exposition {
    std::map<std::string, std::vector<std::string>> labels;
    std::map<std::string, std::string> values;  // "name{labels}" -> value
    std::map<std::string, int> help, type;
};

Exposition parse(const std::string& text) {
    Exposition e;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            ++e.help[line.substr(7, line.find(' ', 7) - 7)];
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            ++e.type[line.substr(7, line.find(' ', 7) - 7)];
            continue;
        }
        const auto brace = line.find('{');
        const auto space = line.rfind(' ');
        const std::string name = line.substr(0, std::min(brace, space));
        const std::string labels = brace == std::string::npos ? "" : line.substr(brace, line.rfind('}') - brace + 1);
        e.labels[name].push_back(labels);
        e.values[name + labels] = line.substr(space + 1);
    }
    return e;
}

// The label names of a label set, in order: "{server="a",address="b"}" -> "server,address".
std::string label_names(const std::string& set) {
    static const std::regex name(R"(([a-z_]+)=\"(?:[^\"\\]|\\.)*\")");
    std::string names;
    for (auto it = std::sregex_iterator(set.begin(), set.end(), name); it != std::sregex_iterator(); ++it) {
        if (!names.empty()) names += ',';
        names += (*it)[1];
    }
    return names;
}

TEST(Metrics, UpAndDownServersHaveTheSameSeriesAndEveryFamilyItsHelpAndType) {
    const auto up = up_state("Lobby", "play.example.test");
    const auto down = down_state("Survival", "127.0.0.1:1", Error(ErrorKind::Refused, "Connection refused"));
    const ExporterStats stats{.round_seconds = 0.25, .servers = 2, .rounds = 7};
    const auto e = parse(render_metrics({&up, &down}, &stats));

    for (const auto& [name, sets] : e.labels) {
        SCOPED_TRACE(name);
        EXPECT_EQ(e.help.at(name), 1);
        EXPECT_EQ(e.type.at(name), 1);
        if (!name.starts_with("quill_server_")) continue;
        // Half the series are the up server's, half the down one's, with the same label names.
        ASSERT_EQ(sets.size() % 2, 0u);
        std::multiset<std::string> up_names, down_names;
        for (const auto& set : sets) {
            (set.find("server=\"Lobby\"") != std::string::npos ? up_names : down_names).insert(label_names(set));
        }
        EXPECT_EQ(up_names, down_names);
        EXPECT_EQ(up_names.size(), sets.size() / 2);
    }
    const std::string lobby = R"(server="Lobby",address="play.example.test")";
    const std::string survival = R"(server="Survival",address="127.0.0.1:1")";
    EXPECT_EQ(e.values.at("quill_server_up{" + lobby + "}"), "1");
    EXPECT_EQ(e.values.at("quill_server_up{" + survival + "}"), "0");
    EXPECT_EQ(e.values.at("quill_server_latency_seconds{" + lobby + "}"), "0.012");
    EXPECT_EQ(e.values.at("quill_server_latency_seconds{" + survival + "}"), "NaN");
    EXPECT_EQ(e.values.at("quill_server_players_online{" + lobby + "}"), "3");
    EXPECT_EQ(e.values.at("quill_server_players_max{" + lobby + "}"), "20");
    EXPECT_EQ(e.values.at("quill_server_protocol_version{" + lobby + "}"), "767");
    EXPECT_EQ(e.values.at("quill_server_last_success_timestamp_seconds{" + lobby + "}"), "1700000000");
    EXPECT_EQ(e.values.at("quill_server_last_success_timestamp_seconds{" + survival + "}"), "0");
    EXPECT_EQ(e.values.at("quill_server_probes_total{" + lobby + ",result=\"ok\"}"), "1");
    EXPECT_EQ(e.values.at("quill_server_probes_total{" + survival + ",result=\"refused\"}"), "1");
    EXPECT_EQ(e.values.at("quill_server_probes_total{" + survival + ",result=\"ok\"}"), "0");
    EXPECT_EQ(e.values.at("quill_server_info{" + lobby + ",version=\"Paper 1.21.1\"}"), "1");
    EXPECT_EQ(e.type.count("quill_server_probes_total"), 1u);
    EXPECT_EQ(e.values.at("quill_monitor_round_seconds"), "0.25");
    EXPECT_EQ(e.values.at("quill_monitor_servers"), "2");
    EXPECT_EQ(e.values.at("quill_monitor_rounds_total"), "7");
}

TEST(Metrics, LabelValuesAreEscapedAndADownServerKeepsItsLastVersion) {
    auto state = up_state("say \"hi\"\\\nbye", "host");
    state.record({.result = std::unexpected(Error(ErrorKind::TimedOut, "timed out"))}, 1'700'000'100);
    const std::string text = render_metrics({&state}, nullptr);
    EXPECT_NE(text.find(R"(quill_server_up{server="say \"hi\"\\\nbye",address="host"} 0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(,version="Paper 1.21.1"} 1)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(result="timeout"} 1)"), std::string::npos) << text;
    EXPECT_NE(text.find("quill_server_last_success_timestamp_seconds{server=\"say \\\"hi\\\"\\\\\\nbye\",address="
                        "\"host\"} 1700000000"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("quill_monitor_"), std::string::npos);  // a probe's answer has no exporter gauges
}

TEST(Metrics, ProbeResultsAreClassifiedByTheErrorsKind) {
    const struct {
        ErrorKind kind;
        ProbeResult result;
    } cases[] = {
        {ErrorKind::TimedOut, ProbeResult::Timeout}, {ErrorKind::Refused, ProbeResult::Refused},
        {ErrorKind::Malformed, ProbeResult::Error},  {ErrorKind::Closed, ProbeResult::Error},
        {ErrorKind::NotFound, ProbeResult::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.kind));
        // The kind survives the context a caller wraps around it.
        EXPECT_EQ(classify(std::unexpected(Error("connect 127.0.0.1:1", Error(c.kind, "cause")))), c.result);
    }
    EXPECT_EQ(classify(protocol::StatusResult{}), ProbeResult::Ok);
}

TEST(StatusPage, TextFromServersIsEscapedAndOnlyPngDataUrlsAreShown) {
    auto hostile = up_state("<img src=x onerror=alert(1)>", "a");
    protocol::PingReport report;
    protocol::StatusResult result;
    result.status.description = platform::json::Value("</td><script>alert(1)</script>\u00a7cred");
    result.status.version = protocol::Version{"\"><script>", 767};
    result.status.favicon = "javascript:alert(1)";
    report.result = result;
    hostile.record(report, 1'700'000'000);
    auto pictured = up_state("ok", "b");
    protocol::StatusResult with_icon;
    with_icon.status.favicon = "data:image/png;base64,iVBORw0KGgo=";
    pictured.record({.result = with_icon}, 1'700'000'000);
    const ExporterStats stats{.round_seconds = 1, .servers = 2, .rounds = 1};
    const std::string page = render_page({&hostile, &pictured}, stats);
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_EQ(page.find("javascript:"), std::string::npos);
    EXPECT_NE(page.find("&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;red"), std::string::npos) << page;
    EXPECT_NE(page.find("src=\"data:image/png;base64,iVBORw0KGgo=\""), std::string::npos);
    EXPECT_NE(page.find("2023-11-14T22:13:20Z"), std::string::npos);
}

TEST(MonitoredServers, ListEntriesAreLabelledByNameAndAddress) {
    server::ServerList list;
    list.servers = {{.name = "SRV", .address = "mc.example.test", .port = 25565, .srv = true},
                    {.name = "Port", .address = "mc.example.test", .port = 25570},
                    {.name = "Six", .address = "::1", .port = 25565}};
    const auto servers = servers_from_list(list);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].address, "mc.example.test");
    EXPECT_TRUE(servers[0].target.srv);
    EXPECT_EQ(servers[1].address, "mc.example.test:25570");
    EXPECT_EQ(servers[2].address, "[::1]:25565");
    auto typed = server_from_address("[::1]:25570");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->name, "[::1]:25570");
    EXPECT_EQ(typed->target.port, 25570);
    EXPECT_FALSE(server_from_address("host:notaport"));
}

}  // namespace
}  // namespace quill::exporter
