#include "protocol/swarm.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include <fmt/core.h>

#include "platform/uuid.hpp"
#include "protocol/play_packets.hpp"
#include "protocol/session.hpp"

namespace quill::protocol {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MAX_NAME = 16;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

platform::json::Ordered spread_json(const Spread& s) {
    platform::json::Ordered out = platform::json::Ordered::object();
    out["count"] = s.count;
    out["min_ms"] = s.min;
    out["median_ms"] = s.median;
    out["p90_ms"] = s.p90;
    out["p99_ms"] = s.p99;
    out["max_ms"] = s.max;
    return out;
}

}  // namespace

std::string swarm_player_name(const SwarmOptions& options, std::uint32_t number) {
    return fmt::format("{}{}", options.prefix, number);
}

Status check_swarm_names(const SwarmOptions& options) {
    if (options.prefix.empty()) return fail(ErrorKind::Usage, "--prefix must not be empty");
    for (char c : options.prefix) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) return fail(ErrorKind::Usage, "--prefix may hold only letters, digits and _");
    }
    const std::string longest = swarm_player_name(options, options.count);
    if (longest.size() > MAX_NAME) {
        return fail(ErrorKind::Usage, "player name {} is longer than {} characters", longest, MAX_NAME);
    }
    return {};
}

// Nearest rank: the smallest sample with at least that share of the samples at or below it.
Spread spread_of(std::vector<double> samples) {
    Spread s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double share) {
        const auto index = static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size())));
        return samples[std::clamp<std::size_t>(index, 1, samples.size()) - 1];
    };
    s.min = samples.front();
    s.median = rank(0.5);
    s.p90 = rank(0.9);
    s.p99 = rank(0.99);
    s.max = samples.back();
    return s;
}

namespace {

enum class State { Joining, InWorld, Left, Failed, Kicked, Lost };

struct Player;

// What one player's session tells the swarm.
class Watch final : public SessionObserver {
public:
    explicit Watch(Player& player) : player_(player) {}
    void on_connected() override;
    Status on_join_needed(std::string_view) override {
        return fail(ErrorKind::Refused,
                    "the server asked for encryption (online mode); swarm joins offline-mode servers only");
    }
    void on_login_success(const login::LoginSuccess&) override;
    void on_play_login(const play::Login&) override;
    void on_column(const world::ChunkColumn&, std::uint64_t) override { column(); }
    void on_column_skipped() override { column(); }
    void on_keep_alive() override;
    void on_disconnect(std::string_view reason) override;

private:
    void column();
    Player& player_;
};

struct Player {
    std::uint32_t number = 0;
    State state = State::Joining;
    Clock::time_point started;
    std::optional<Clock::time_point> connected, logged_in, in_world, first_column, last_keep_alive;
    std::vector<double> keep_alive_intervals;
    std::vector<Clock::time_point> keep_alive_times;  // when each interval ended
    std::uint64_t columns = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> disconnect_reason;
    std::string failure;
    std::unique_ptr<Watch> watch;
    std::unique_ptr<SessionRun> run;
    std::optional<net::EventLoop::TimerId> chat_timer;
    std::function<void()> on_in_world;
};

void Watch::on_connected() { player_.connected = Clock::now(); }
void Watch::on_login_success(const login::LoginSuccess&) { player_.logged_in = Clock::now(); }
void Watch::on_play_login(const play::Login&) {
    player_.in_world = Clock::now();
    player_.state = State::InWorld;
    if (player_.on_in_world) player_.on_in_world();
}
void Watch::column() {
    ++player_.columns;
    if (!player_.first_column) player_.first_column = Clock::now();
}
void Watch::on_keep_alive() {
    const auto now = Clock::now();
    if (player_.last_keep_alive) {
        player_.keep_alive_intervals.push_back(ms_between(*player_.last_keep_alive, now));
        player_.keep_alive_times.push_back(now);
    }
    player_.last_keep_alive = now;
}
void Watch::on_disconnect(std::string_view reason) { player_.disconnect_reason = std::string(reason); }

}  // namespace

struct Swarm::Impl {
    Impl(net::EventLoop& loop, SwarmOptions options) : loop(loop), options(std::move(options)) {}

    net::EventLoop& loop;
    SwarmOptions options;
    std::vector<std::unique_ptr<Player>> players;
    Clock::time_point started;
    std::optional<Clock::time_point> ended;
    std::optional<net::EventLoop::TimerId> next_start;
    std::optional<net::EventLoop::TimerId> progress_timer;
    std::function<void(const SwarmProgress&)> on_progress;
    bool stopping = false;
    std::uint32_t running = 0;
    std::uint64_t chat_sent = 0;
    std::mt19937_64 salt{std::random_device{}()};

    ~Impl() {
        if (next_start) loop.cancel(*next_start);
        if (progress_timer) loop.cancel(*progress_timer);
        for (auto& p : players) {
            if (p->chat_timer) loop.cancel(*p->chat_timer);
        }
    }

    bool all_started() const { return stopping || players.size() >= options.count; }
    bool finished() const { return all_started() && running == 0; }

    void schedule_next() {
        if (all_started()) return;
        const auto number = static_cast<std::uint32_t>(players.size());
        const auto offset = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(number) / options.rate));
        next_start = loop.at(started + offset, [this] {
            next_start.reset();
            start_player();
            schedule_next();
        });
    }

    void start_player() {
        auto player = std::make_unique<Player>();
        Player& p = *player;
        p.number = static_cast<std::uint32_t>(players.size() + 1);
        p.started = Clock::now();
        p.watch = std::make_unique<Watch>(p);
        p.on_in_world = [this, &p] { in_world(p); };
        const std::string name = swarm_player_name(options, p.number);
        SessionRun::Options run{.host = options.host,
                                .port = options.port,
                                .start = {name, platform::offline_uuid(name)},
                                .rule = {.columns = 0, .duration = options.stay},
                                .connect_timeout = options.connect_timeout,
                                .stage_limit = options.stage_limit,
                                .decode_columns = options.decode};
        players.push_back(std::move(player));
        ++running;
        p.run = std::make_unique<SessionRun>(loop, nullptr, *p.watch, std::move(run),
                                             [this, &p](Result<PlayLoginReport> outcome) { done(p, outcome); });
    }

    void in_world(Player& p) {
        if (!options.chat_every) return;
        p.chat_timer = loop.after(*options.chat_every, [this, &p] {
            p.chat_timer.reset();
            chat(p);
        });
    }

    void chat(Player& p) {
        if (!p.run || !p.run->in_world()) return;
        play::ChatMessage message;
        message.message = options.chat_text;
        message.timestamp_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        message.salt = static_cast<std::int64_t>(salt());
        p.run->send(play::ChatMessage::ID, encode(message).bytes());
        ++chat_sent;
        in_world(p);
    }

    void done(Player& p, const Result<PlayLoginReport>& outcome) {
        if (p.chat_timer) loop.cancel(*p.chat_timer);
        p.chat_timer.reset();
        p.bytes = p.run->bytes_received();
        if (outcome) {
            p.state = State::Left;
        } else if (!p.in_world) {
            p.state = State::Failed;
            p.failure = outcome.error().chain();
        } else if (p.disconnect_reason) {
            p.state = State::Kicked;
            p.failure = *p.disconnect_reason;
        } else {
            p.state = State::Lost;
            p.failure = outcome.error().chain();
        }
        // The session is inside its own report: it is dropped after it.
        loop.post([run = std::shared_ptr<SessionRun>(std::move(p.run))] {});
        --running;
        if (finished()) finish();
    }

    void finish() {
        if (ended) return;
        ended = Clock::now();
        if (progress_timer) loop.cancel(*progress_timer);
        progress_timer.reset();
        if (on_progress) on_progress(progress());
    }

    void tick() {
        progress_timer = loop.after(std::chrono::seconds(1), [this] {
            progress_timer.reset();
            if (on_progress) on_progress(progress());
            if (!ended) tick();
        });
    }

    SwarmProgress progress() const {
        SwarmProgress out;
        std::vector<double> joins;
        std::uint64_t columns = 0;
        for (const auto& p : players) {
            columns += p->columns;
            switch (p->state) {
                case State::Joining: ++out.joining; break;
                case State::InWorld: ++out.joined; break;
                case State::Failed: ++out.failed; break;
                case State::Kicked: ++out.kicked; break;
                case State::Left:
                case State::Lost: break;
            }
            if (p->in_world) joins.push_back(ms_between(p->started, *p->in_world));
        }
        const double elapsed =
            std::max(1e-3, std::chrono::duration<double>(ended.value_or(Clock::now()) - started).count());
        const Spread join = spread_of(joins);
        out.joins_per_second = static_cast<double>(joins.size()) / elapsed;
        out.join_median_ms = join.median;
        out.join_p99_ms = join.p99;
        out.columns_per_second = static_cast<double>(columns) / elapsed;
        return out;
    }

    SwarmReport report() const {
        SwarmReport r;
        std::vector<double> connect, login, configuration, first_column, keep_alive;
        std::vector<std::vector<double>> windows;
        for (const auto& p : players) {
            ++r.players;
            if (p->in_world) ++r.joined;
            if (p->state == State::Failed) ++r.failed;
            if (p->state == State::Kicked) ++r.kicked;
            if (p->state == State::Lost) ++r.lost;
            if (p->state == State::Failed) ++r.failures[p->failure];
            if (p->state == State::Kicked) ++r.kicks[p->failure];
            if (p->state == State::Lost) ++r.losses[p->failure];
            if (p->connected) connect.push_back(ms_between(p->started, *p->connected));
            if (p->connected && p->logged_in) login.push_back(ms_between(*p->connected, *p->logged_in));
            if (p->logged_in && p->in_world) configuration.push_back(ms_between(*p->logged_in, *p->in_world));
            if (p->first_column) first_column.push_back(ms_between(p->started, *p->first_column));
            keep_alive.insert(keep_alive.end(), p->keep_alive_intervals.begin(), p->keep_alive_intervals.end());
            for (std::size_t k = 0; k < p->keep_alive_times.size(); ++k) {
                const double at = std::chrono::duration<double>(p->keep_alive_times[k] - started).count();
                const auto window = static_cast<std::size_t>(std::max(0.0, at) / SwarmReport::KEEP_ALIVE_WINDOW);
                if (windows.size() <= window) windows.resize(window + 1);
                windows[window].push_back(p->keep_alive_intervals[k]);
            }
            r.columns += p->columns;
            r.bytes += p->run ? p->run->bytes_received() : p->bytes;
            r.join_starts.push_back(std::chrono::duration<double>(p->started - started).count());
        }
        r.connect = spread_of(std::move(connect));
        r.login = spread_of(std::move(login));
        r.configuration = spread_of(std::move(configuration));
        r.first_column = spread_of(std::move(first_column));
        r.keep_alive_interval = spread_of(std::move(keep_alive));
        for (std::size_t w = 0; w < windows.size(); ++w) {
            if (windows[w].empty()) continue;
            r.keep_alive_over_time.push_back(
                {static_cast<double>(w) * SwarmReport::KEEP_ALIVE_WINDOW, spread_of(std::move(windows[w]))});
        }
        r.chat_sent = chat_sent;
        r.seconds = std::chrono::duration<double>(ended.value_or(Clock::now()) - started).count();
        return r;
    }
};

Swarm::Swarm(net::EventLoop& loop, SwarmOptions options) : impl_(std::make_unique<Impl>(loop, std::move(options))) {}

Swarm::~Swarm() = default;

void Swarm::start(std::function<void(const SwarmProgress&)> on_progress) {
    impl_->on_progress = std::move(on_progress);
    impl_->started = Clock::now();
    impl_->tick();
    impl_->schedule_next();
}

void Swarm::stop() {
    Impl& impl = *impl_;
    impl.stopping = true;
    if (impl.next_start) impl.loop.cancel(*impl.next_start);
    impl.next_start.reset();
    for (auto& p : impl.players) {
        if (p->run && !p->run->finished()) p->run->stop();
    }
    if (impl.finished()) impl.finish();
}

bool Swarm::finished() const { return impl_->finished(); }

SwarmReport Swarm::report() const { return impl_->report(); }

platform::json::Ordered to_json(const SwarmReport& r) {
    using platform::json::Ordered;
    Ordered out = Ordered::object();
    out["players"] = r.players;
    out["joined"] = r.joined;
    out["failed"] = r.failed;
    out["kicked"] = r.kicked;
    out["lost"] = r.lost;
    Ordered phases = Ordered::object();
    phases["connect"] = spread_json(r.connect);
    phases["login"] = spread_json(r.login);
    phases["configuration"] = spread_json(r.configuration);
    phases["first_column"] = spread_json(r.first_column);
    out["phases"] = std::move(phases);
    out["keep_alive_interval"] = spread_json(r.keep_alive_interval);
    Ordered over_time = Ordered::array();
    for (const auto& w : r.keep_alive_over_time) {
        Ordered entry = spread_json(w.interval);
        entry["from_s"] = w.from_seconds;
        over_time.push_back(std::move(entry));
    }
    out["keep_alive_over_time"] = std::move(over_time);
    out["columns"] = r.columns;
    out["bytes"] = r.bytes;
    out["chat_sent"] = r.chat_sent;
    out["seconds"] = r.seconds;
    const double seconds = std::max(r.seconds, 1e-3);
    out["columns_per_second"] = static_cast<double>(r.columns) / seconds;
    out["bytes_per_second"] = static_cast<double>(r.bytes) / seconds;
    Ordered failures = Ordered::object();
    for (const auto& [reason, n] : r.failures) failures[reason] = n;
    out["failures"] = std::move(failures);
    Ordered kicks = Ordered::object();
    for (const auto& [reason, n] : r.kicks) kicks[reason] = n;
    out["kicks"] = std::move(kicks);
    Ordered losses = Ordered::object();
    for (const auto& [reason, n] : r.losses) losses[reason] = n;
    out["losses"] = std::move(losses);
    out["join_starts"] = r.join_starts;
    return out;
}

std::vector<std::string> report_lines(const SwarmReport& r) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("players {}: joined {}, failed {}, kicked {}, lost {}", r.players, r.joined, r.failed,
                                r.kicked, r.lost));
    lines.push_back(fmt::format("{:<20}{:>8}{:>10}{:>10}{:>10}{:>10}{:>8}", "phase (ms)", "min", "median", "p90", "p99",
                                "max", "n"));
    auto row = [&](const char* name, const Spread& s) {
        lines.push_back(fmt::format("{:<20}{:>8.1f}{:>10.1f}{:>10.1f}{:>10.1f}{:>10.1f}{:>8}", name, s.min, s.median,
                                    s.p90, s.p99, s.max, s.count));
    };
    row("connect", r.connect);
    row("login", r.login);
    row("configuration", r.configuration);
    row("first column", r.first_column);
    row("keep-alive interval", r.keep_alive_interval);
    for (const auto& w : r.keep_alive_over_time) {
        const std::string name =
            fmt::format("  {:.0f}-{:.0f} s", w.from_seconds, w.from_seconds + SwarmReport::KEEP_ALIVE_WINDOW);
        row(name.c_str(), w.interval);
    }
    const double seconds = std::max(r.seconds, 1e-3);
    lines.push_back(fmt::format("columns {} ({:.1f}/s), bytes {} ({:.1f} KiB/s), chat messages {}, over {:.1f} s",
                                r.columns, static_cast<double>(r.columns) / seconds, r.bytes,
                                static_cast<double>(r.bytes) / seconds / 1024, r.chat_sent, r.seconds));
    for (const auto& [reason, n] : r.failures) lines.push_back(fmt::format("failed ({}): {}", n, reason));
    for (const auto& [reason, n] : r.kicks) lines.push_back(fmt::format("kicked ({}): {}", n, reason));
    for (const auto& [reason, n] : r.losses) lines.push_back(fmt::format("lost ({}): {}", n, reason));
    return lines;
}

std::string progress_line(const SwarmProgress& p) {
    return fmt::format(
        "joined {} / joining {} / failed {} / kicked {} · {:.1f} joins/s · join median {:.0f} ms, "
        "p99 {:.0f} ms · {:.1f} columns/s",
        p.joined, p.joining, p.failed, p.kicked, p.joins_per_second, p.join_median_ms, p.join_p99_ms,
        p.columns_per_second);
}

}  // namespace quill::protocol
