#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "protocol/pinger.hpp"
#include "server/server_list.hpp"

namespace quill::net {
class EventLoop;
class Resolver;
}  // namespace quill::net

namespace quill::exporter {

// A server the monitor probes: `name` (the saved name, else the address) and `address` are its
// labels, the same whether it is up or down.
struct MonitoredServer {
    std::string name;
    std::string address;
    protocol::PingTarget target;
};

// The list's entries, in order; an entry's address is "host:port", or the host alone when the
// port comes from its SRV record.
std::vector<MonitoredServer> servers_from_list(const server::ServerList& list);
// An address typed on the command line or in a probe request.
Result<MonitoredServer> server_from_address(std::string_view text);

enum class ProbeResult : std::uint8_t { Ok, Timeout, Refused, Error };
inline constexpr std::array<const char*, 4> PROBE_RESULT_NAMES = {"ok", "timeout", "refused", "error"};
ProbeResult classify(const Result<protocol::StatusResult>& result);

// What is known of one server: the last finished probe, and counters over the monitor's life.
struct ServerState {
    MonitoredServer server;
    std::optional<protocol::PingReport> last;
    // Unix time of the last probe that answered; the version text it gave.
    std::optional<double> last_success;
    std::string version;
    std::array<std::uint64_t, 4> probes{};

    void record(protocol::PingReport report, double unix_now);
    bool up() const { return last && last->result.has_value(); }
};

struct ExporterStats {
    double round_seconds = 0;
    std::size_t servers = 0;
    std::uint64_t rounds = 0;
};

// Prometheus text exposition (0.0.4) of `states`; the exporter's own gauges when `stats` is given.
std::string render_metrics(const std::vector<const ServerState*>& states, const ExporterStats* stats);
// The status page (HTML without scripts) and its JSON form (the fields of `ping --json` plus
// `last_success`).
std::string render_page(const std::vector<const ServerState*>& states, const ExporterStats& stats);
std::string render_servers_json(const std::vector<const ServerState*>& states);

struct MonitorOptions {
    std::chrono::milliseconds interval = std::chrono::seconds(15);
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    // Pings in flight at once (rounds and probes each); 0 follows the open-file limit.
    std::size_t max_in_flight = 0;
};

// Probes every server every interval, all at once on the caller's loop, whether or not anyone
// asks; what is served comes from the last finished round.
class Monitor {
public:
    // `resolver` (needed for host names and SRV records) must outlive the monitor.
    Monitor(net::EventLoop& loop, net::Resolver* resolver, MonitorOptions options);
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    ~Monitor();

    // Replaces the servers watched; a server kept (same name and address) keeps its state and
    // counters, and a new one shows once a round has probed it.
    void set_servers(std::vector<MonitoredServer> servers);
    // The first round starts now, the next ones every interval (or when the last finishes, if later).
    void start();

    // Rendered once per round (on first ask) and shared by every request until the next.
    std::shared_ptr<const std::string> metrics() const;
    std::shared_ptr<const std::string> page() const;
    std::shared_ptr<const std::string> servers_json() const;
    std::uint64_t rounds() const { return stats_.rounds; }

    // Probes one server now, apart from the rounds; `done` gets its metrics.
    void probe(MonitoredServer server, std::chrono::milliseconds timeout, std::function<void(std::string)> done);
    std::size_t probes_in_flight() const { return probes_.size(); }

private:
    void start_round();
    void finish_round(std::vector<std::string> keys, std::vector<protocol::PingReport> reports);
    std::vector<const ServerState*> probed() const;

    net::EventLoop& loop_;
    net::Resolver* resolver_;
    MonitorOptions options_;
    std::vector<ServerState> states_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unique_ptr<protocol::PingBatch> round_;
    std::chrono::steady_clock::time_point round_started_;
    std::optional<std::uint64_t> next_round_timer_;
    bool round_due_ = false;
    ExporterStats stats_;
    struct Rendered {
        std::shared_ptr<const std::string> metrics, page, json;
    };
    mutable Rendered rendered_;
    struct Probe;
    std::list<std::unique_ptr<Probe>> probes_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quill::exporter
