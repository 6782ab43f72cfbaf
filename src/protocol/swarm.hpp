#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/event_loop.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::protocol {

// A load test: offline-mode players joining one server from one loop on one thread.
struct SwarmOptions {
    std::string host;
    std::uint16_t port = 25565;
    std::uint32_t count = 1;
    std::string prefix = "Bot";
    double rate = 10;  // joins started per second
    std::chrono::milliseconds stay{60'000};
    // Each player in the world says `chat_text` this often.
    std::optional<std::chrono::milliseconds> chat_every;
    std::string chat_text;
    bool decode = false;  // decode chunk columns instead of only counting them
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds stage_limit{60'000};
};

// Names are `{prefix}{n}`, numbered from 1; every name must fit the game's 16 characters.
Status check_swarm_names(const SwarmOptions& options);
std::string swarm_player_name(const SwarmOptions& options, std::uint32_t number);

// Milliseconds over the players that reached a point.
struct Spread {
    std::size_t count = 0;
    double min = 0, median = 0, p90 = 0, p99 = 0, max = 0;
};
Spread spread_of(std::vector<double> samples);

struct SwarmReport {
    std::uint32_t players = 0;
    std::uint32_t joined = 0;  // reached the world
    std::uint32_t failed = 0;  // never reached it
    std::uint32_t kicked = 0;  // disconnected by the server while in the world
    std::uint32_t lost = 0;    // in the world, then a network failure or time-out
    // From each player's start: connected; from connected: login success; from login success:
    // the login (play) packet; from its start: the first column.
    Spread connect, login, configuration, first_column;
    // Between keep alives from the server (every 15 s from a server that keeps up).
    Spread keep_alive_interval;
    // The same by when they came: one entry per KEEP_ALIVE_WINDOW from the start.
    struct Window {
        double from_seconds = 0;
        Spread interval;
    };
    static constexpr double KEEP_ALIVE_WINDOW = 10;
    std::vector<Window> keep_alive_over_time;
    std::uint64_t columns = 0;
    std::uint64_t bytes = 0;
    std::uint64_t chat_sent = 0;
    double seconds = 0;
    std::map<std::string, std::uint32_t> failures;  // reason -> players
    std::map<std::string, std::uint32_t> kicks;     // reason -> players
    std::map<std::string, std::uint32_t> losses;    // reason -> players
    // When each join started, in seconds from the first (the rate's evidence).
    std::vector<double> join_starts;
};

platform::json::Ordered to_json(const SwarmReport& report);
std::vector<std::string> report_lines(const SwarmReport& report);

// A snapshot for the live line.
struct SwarmProgress {
    std::uint32_t joined = 0, joining = 0, failed = 0, kicked = 0;
    double joins_per_second = 0;
    double join_median_ms = 0, join_p99_ms = 0;
    double columns_per_second = 0;
};
std::string progress_line(const SwarmProgress& progress);

// Runs the whole swarm on `loop` until every player has left or failed, or `stop` is asked
// (Ctrl-C): then every session in the world leaves in order and none starts. `on_progress` is
// called about once a second.
class Swarm {
public:
    Swarm(net::EventLoop& loop, SwarmOptions options);
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;
    ~Swarm();

    void start(std::function<void(const SwarmProgress&)> on_progress = {});
    void stop();
    bool finished() const;
    SwarmReport report() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quill::protocol
