#include "exporter/monitor.hpp"

#include <cctype>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "net/event_loop.hpp"
#include "platform/json.hpp"

namespace quill::exporter {

namespace json = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

// The bracketed form for IPv6 literals, so "host:port" stays readable.
std::string address_text(std::string_view host, std::optional<std::uint16_t> port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string text = v6 ? fmt::format("[{}]", host) : std::string(host);
    if (port) text += fmt::format(":{}", *port);
    return text;
}

std::string key_of(const MonitoredServer& server) { return server.name + '\n' + server.address; }

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Label values escape backslash, double quote and line feed (text format 0.0.4).
void append_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

// Go's float syntax as Prometheus reads it.
void append_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

void append_family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void append_server_sample(std::string& out, std::string_view name, const ServerState& state, double value,
                          std::string_view extra_label = {}, std::string_view extra_value = {}) {
    out += name;
    out += "{server=\"";
    append_label_value(out, state.server.name);
    out += "\",address=\"";
    append_label_value(out, state.server.address);
    out += '"';
    if (!extra_label.empty()) {
        out += ',';
        out += extra_label;
        out += "=\"";
        append_label_value(out, extra_value);
        out += '"';
    }
    out += "} ";
    append_value(out, value);
    out += '\n';
}

const protocol::ServerStatus* status_of(const ServerState& state) {
    return state.up() ? &state.last->result->status : nullptr;
}

constexpr double NOT_KNOWN = std::numeric_limits<double>::quiet_NaN();

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string utc_text(double unix_seconds) {
    const auto when = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    if (::gmtime_r(&when, &parts) == nullptr) return "";
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

// A favicon is shown only in the form servers send: a base64 PNG data URL.
bool plain_png_data_url(std::string_view url) {
    constexpr std::string_view prefix = "data:image/png;base64,";
    if (!url.starts_with(prefix)) return false;
    for (char c : url.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    }
    return true;
}

server::PingOutcome outcome_of(const protocol::PingReport& report) {
    return {0, report.result, report.host, report.port, report.srv};
}

}  // namespace

std::vector<MonitoredServer> servers_from_list(const server::ServerList& list) {
    std::vector<MonitoredServer> servers;
    servers.reserve(list.servers.size());
    for (const auto& entry : list.servers) {
        const auto port = entry.srv ? std::nullopt : std::optional<std::uint16_t>(entry.port);
        servers.push_back({entry.name, address_text(entry.address, port), {entry.address, entry.port, entry.srv}});
    }
    return servers;
}

Result<MonitoredServer> server_from_address(std::string_view text) {
    auto address = protocol::parse_address(text);
    if (!address) return wrap(address.error(), "address {}", text);
    return MonitoredServer{std::string(text), std::string(text), protocol::PingTarget::of(*address)};
}

ProbeResult classify(const Result<protocol::StatusResult>& result) {
    if (result) return ProbeResult::Ok;
    if (result.error().is(ErrorKind::TimedOut)) return ProbeResult::Timeout;
    if (result.error().is(ErrorKind::Refused)) return ProbeResult::Refused;
    return ProbeResult::Error;
}

void ServerState::record(protocol::PingReport report, double now) {
    ++probes[static_cast<std::size_t>(classify(report.result))];
    if (report.result) {
        last_success = now;
        if (report.result->status.version) version = report.result->status.version->name;
    }
    last = std::move(report);
}

std::string render_metrics(const std::vector<const ServerState*>& states, const ExporterStats* stats) {
    std::string out;
    // About 1.5 KiB of samples per server.
    out.reserve(2048 + states.size() * 1536);
    struct Gauge {
        const char* name;
        const char* help;
        double (*value)(const ServerState&);
    };
    static constexpr Gauge GAUGES[] = {
        {"quill_server_up", "Whether the server answered the last status probe (1) or not (0).",
         [](const ServerState& s) { return s.up() ? 1.0 : 0.0; }},
        {"quill_server_latency_seconds", "Round trip of the last status probe's ping; NaN when it did not answer.",
         [](const ServerState& s) {
             return s.up() ? static_cast<double>(s.last->result->latency_ms) / 1000.0 : NOT_KNOWN;
         }},
        {"quill_server_players_online", "Players online as the server last reported; NaN when it did not answer.",
         [](const ServerState& s) {
             const auto* status = status_of(s);
             return status && status->players ? static_cast<double>(status->players->online) : NOT_KNOWN;
         }},
        {"quill_server_players_max", "Player limit as the server last reported; NaN when it did not answer.",
         [](const ServerState& s) {
             const auto* status = status_of(s);
             return status && status->players ? static_cast<double>(status->players->max) : NOT_KNOWN;
         }},
        {"quill_server_protocol_version", "Protocol version the server reported; NaN when it did not answer.",
         [](const ServerState& s) {
             const auto* status = status_of(s);
             return status && status->version ? static_cast<double>(status->version->protocol) : NOT_KNOWN;
         }},
        {"quill_server_last_success_timestamp_seconds", "Unix time of the last probe that answered; 0 if none has.",
         [](const ServerState& s) { return s.last_success.value_or(0.0); }},
    };
    for (const auto& gauge : GAUGES) {
        append_family(out, gauge.name, "gauge", gauge.help);
        for (const auto* state : states) append_server_sample(out, gauge.name, *state, gauge.value(*state));
    }
    append_family(out, "quill_server_probes_total", "counter", "Status probes of the server by result.");
    for (const auto* state : states) {
        for (std::size_t r = 0; r < PROBE_RESULT_NAMES.size(); ++r) {
            append_server_sample(out, "quill_server_probes_total", *state, static_cast<double>(state->probes[r]),
                                 "result", PROBE_RESULT_NAMES[r]);
        }
    }
    append_family(out, "quill_server_info", "gauge", "The version text the server last reported, as a label.");
    for (const auto* state : states)
        append_server_sample(out, "quill_server_info", *state, 1, "version", state->version);
    if (stats != nullptr) {
        append_family(out, "quill_monitor_round_seconds", "gauge", "How long the last finished round of probes took.");
        out += "quill_monitor_round_seconds ";
        append_value(out, stats->round_seconds);
        out += '\n';
        append_family(out, "quill_monitor_servers", "gauge", "Servers watched.");
        fmt::format_to(std::back_inserter(out), "quill_monitor_servers {}\n", stats->servers);
        append_family(out, "quill_monitor_rounds_total", "counter", "Rounds of probes finished.");
        fmt::format_to(std::back_inserter(out), "quill_monitor_rounds_total {}\n", stats->rounds);
    }
    return out;
}

std::string render_servers_json(const std::vector<const ServerState*>& states) {
    auto report = json::Ordered::array();
    for (const auto* state : states) {
        auto o = server::ping_json(state->server.name, state->server.address, outcome_of(*state->last));
        o["last_success"] =
            state->last_success ? json::Ordered(utc_text(*state->last_success)) : json::Ordered(nullptr);
        report.push_back(std::move(o));
    }
    return json::pretty(report);
}

std::string render_page(const std::vector<const ServerState*>& states, const ExporterStats& stats) {
    std::string out;
    out.reserve(1024 + states.size() * 512);
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"15\">\n<title>quill monitor</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
        "td,th{padding:.3em .7em;border-bottom:1px solid #ddd;text-align:left;vertical-align:middle}"
        ".up{color:#1a7f37}.down{color:#cf222e}img{width:32px;height:32px;image-rendering:pixelated}\n"
        "</style>\n</head>\n<body>\n<h1>Servers</h1>\n";
    fmt::format_to(std::back_inserter(out), "<p>{} servers, {} rounds; the last took {:.2f} s.</p>\n", stats.servers,
                   stats.rounds, stats.round_seconds);
    out +=
        "<table>\n<tr><th></th><th>Name</th><th>State</th><th>Latency</th><th>Players</th><th>Version</th>"
        "<th>Description</th><th>Last success</th></tr>\n";
    for (const auto* state : states) {
        const auto* status = status_of(*state);
        out += "<tr><td>";
        if (status && status->favicon && plain_png_data_url(*status->favicon)) {
            out += "<img alt=\"\" src=\"" + *status->favicon + "\">";
        }
        out += "</td><td>" + html_escape(state->server.name) + "</td>";
        if (status != nullptr) {
            fmt::format_to(std::back_inserter(out), "<td class=\"up\">up</td><td>{} ms</td>",
                           state->last->result->latency_ms);
            out += "<td>";
            if (status->players) out += fmt::format("{} / {}", status->players->online, status->players->max);
            out += "</td><td>" + html_escape(status->version ? status->version->name : "") + "</td><td>" +
                   html_escape(server::strip_formatting(server::description_text(status->description))) + "</td>";
        } else {
            out += "<td class=\"down\">down</td><td></td><td></td><td>" + html_escape(state->version) + "</td><td>" +
                   html_escape(state->last->result.error().chain()) + "</td>";
        }
        out += "<td>" + (state->last_success ? utc_text(*state->last_success) : std::string("never")) + "</td></tr>\n";
    }
    out += "</table>\n</body>\n</html>\n";
    return out;
}

struct Monitor::Probe {
    ServerState state;
    std::unique_ptr<protocol::PingBatch> batch;
};

Monitor::Monitor(net::EventLoop& loop, net::Resolver* resolver, MonitorOptions options)
    : loop_(loop), resolver_(resolver), options_(options) {}

Monitor::~Monitor() {
    if (next_round_timer_) loop_.cancel(*next_round_timer_);
}

void Monitor::set_servers(std::vector<MonitoredServer> servers) {
    std::vector<ServerState> states;
    std::unordered_map<std::string, std::size_t> index;
    states.reserve(servers.size());
    for (auto& server : servers) {
        auto key = key_of(server);
        if (index.contains(key)) continue;  // the same server twice is watched once
        if (auto old = index_.find(key); old != index_.end()) {
            states.push_back(std::move(states_[old->second]));
            states.back().server = std::move(server);
        } else {
            states.push_back(ServerState{.server = std::move(server)});
        }
        index.emplace(std::move(key), states.size() - 1);
    }
    states_ = std::move(states);
    index_ = std::move(index);
    stats_.servers = states_.size();
    rendered_ = {};
}

void Monitor::start() { start_round(); }

void Monitor::start_round() {
    if (round_) {
        round_due_ = true;  // the next round starts when this one finishes
        return;
    }
    round_due_ = false;
    round_started_ = Clock::now();
    next_round_timer_ = loop_.at(round_started_ + options_.interval, [this] {
        next_round_timer_.reset();
        start_round();
    });
    std::vector<protocol::PingTarget> targets;
    std::vector<std::string> keys;
    targets.reserve(states_.size());
    keys.reserve(states_.size());
    for (const auto& state : states_) {
        targets.push_back(state.server.target);
        keys.push_back(key_of(state.server));
    }
    protocol::PingOptions ping{options_.timeout, options_.max_in_flight};
    round_ = std::make_unique<protocol::PingBatch>(
        loop_, std::move(targets), ping, resolver_,
        [this, keys = std::move(keys)](std::vector<protocol::PingReport> reports) mutable {
            finish_round(std::move(keys), std::move(reports));
        });
}

void Monitor::finish_round(std::vector<std::string> keys, std::vector<protocol::PingReport> reports) {
    const double now = unix_now();
    // Servers removed while the round ran are dropped; the ones kept find their state by key.
    for (std::size_t i = 0; i < keys.size() && i < reports.size(); ++i) {
        if (auto found = index_.find(keys[i]); found != index_.end()) {
            states_[found->second].record(std::move(reports[i]), now);
        }
    }
    stats_.round_seconds = std::chrono::duration<double>(Clock::now() - round_started_).count();
    ++stats_.rounds;
    rendered_ = {};
    // The batch is calling this: it goes once its call has returned.
    loop_.post([this, alive = std::weak_ptr<bool>(alive_),
                batch = std::shared_ptr<protocol::PingBatch>(std::move(round_))]() mutable {
        batch.reset();
        if (!alive.expired() && round_due_) start_round();
    });
}

std::vector<const ServerState*> Monitor::probed() const {
    std::vector<const ServerState*> out;
    out.reserve(states_.size());
    for (const auto& state : states_) {
        if (state.last) out.push_back(&state);
    }
    return out;
}

std::shared_ptr<const std::string> Monitor::metrics() const {
    if (!rendered_.metrics) rendered_.metrics = std::make_shared<const std::string>(render_metrics(probed(), &stats_));
    return rendered_.metrics;
}

std::shared_ptr<const std::string> Monitor::page() const {
    if (!rendered_.page) rendered_.page = std::make_shared<const std::string>(render_page(probed(), stats_));
    return rendered_.page;
}

std::shared_ptr<const std::string> Monitor::servers_json() const {
    if (!rendered_.json) rendered_.json = std::make_shared<const std::string>(render_servers_json(probed()) + "\n");
    return rendered_.json;
}

void Monitor::probe(MonitoredServer server, std::chrono::milliseconds timeout, std::function<void(std::string)> done) {
    auto probe = std::make_unique<Probe>();
    Probe* raw = probe.get();
    raw->state.server = server;
    probes_.push_back(std::move(probe));
    auto where = std::prev(probes_.end());
    protocol::PingOptions ping{timeout, options_.max_in_flight};
    raw->batch = std::make_unique<protocol::PingBatch>(
        loop_, std::vector<protocol::PingTarget>{server.target}, ping, resolver_,
        [this, raw, where, done = std::move(done)](std::vector<protocol::PingReport> reports) {
            raw->state.record(std::move(reports.at(0)), unix_now());
            done(render_metrics({&raw->state}, nullptr));
            loop_.post([this, where, alive = std::weak_ptr<bool>(alive_)] {
                if (!alive.expired()) probes_.erase(where);
            });
        });
}

}  // namespace quill::exporter
