#include "protocol/pinger.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>

#include "net/connection.hpp"
#include "net/connector.hpp"
#include "net/event_loop.hpp"
#include "net/resolver.hpp"
#include "net/socket.hpp"
#include "platform/try.hpp"
#include "protocol/handshake.hpp"
#include "protocol/legacy_status.hpp"
#include "protocol/status_packets.hpp"

namespace quill::protocol {

namespace {

using Clock = std::chrono::steady_clock;
// A status answer is mostly a few hundred bytes; a favicon grows the buffer as it arrives. The
// first buffer is small because every ping in flight holds one: 10,000 at once are a monitor's round.
constexpr std::size_t PING_BUFFER = 512;

// "0x" then at least two lower-case hex digits; negative ids show their 32-bit two's complement.
std::string hex_id(std::int32_t id) { return fmt::format("0x{:02x}", static_cast<std::uint32_t>(id)); }

std::uint64_t whole_ms(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
}

ServerStatus legacy_server_status(legacy::LegacyStatus answer) {
    ServerStatus status;
    status.description = platform::json::Value(std::move(answer.motd));
    status.players = Players{answer.max, answer.online};
    status.version = Version{std::move(answer.version), answer.protocol};
    return status;
}

// Lowest priority first, then the heaviest weight; the target without its root dot.
net::SrvRecord best_record(const std::vector<net::SrvRecord>& records) {
    auto best = *std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    if (best.target.ends_with('.')) best.target.pop_back();
    return best;
}

enum class Stage { Pending, Srv, Resolve, Connect, Modern, LegacyConnect, Legacy, Done };

struct Ping {
    Stage stage = Stage::Pending;
    Clock::time_point deadline;
    // The race over the resolved addresses, while connecting; then the address that won.
    std::unique_ptr<net::Connector> connector;
    net::SocketAddress connected;
    int fd = -1;
    std::optional<net::EventLoop::TimerId> deadline_timer;
    wire::Bytes out;
    std::size_t out_pos = 0;
    net::FrameSplitter in{PING_BUFFER};
    bool have_status = false;
    ServerStatus status;
    Clock::time_point t0;
    // The modern exchange's failure, reported when the legacy query does not answer either.
    std::optional<Error> modern_error;
    std::optional<Result<std::vector<net::SrvRecord>>> srv_answer;
    std::optional<Result<std::vector<net::SocketAddress>>> address_answer;
};

// Peer-closed failures before any status are what a pre-1.7 server does with a modern handshake.
enum class Closed { No, ByPeer };

class Engine {
public:
    Engine(net::EventLoop& loop, std::span<const PingTarget> targets, const PingOptions& options,
           net::Resolver* resolver)
        : loop_(loop), targets_(targets), options_(options), resolver_(resolver), pings_(targets.size()),
          reports_(targets.size()) {
        if (options_.max_in_flight == 0) options_.max_in_flight = net::connection_budget();
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ~Engine() {
        for (auto& p : pings_) release(p);
    }

    // Starts as many pings as may be in flight; the rest start as those finish. `on_finished`
    // runs from the loop once every report is in.
    void start(std::function<void()> on_finished = {}) {
        on_finished_ = std::move(on_finished);
        refill();
        if (targets_.empty()) report_finished();
    }
    bool finished() const { return done_ == targets_.size(); }
    std::vector<PingReport> take_reports() { return std::move(reports_); }

private:
    void refill() {
        while (active_ < options_.max_in_flight && next_ < targets_.size()) start(next_++);
    }

    void start(std::size_t i) {
        Ping& p = pings_[i];
        const PingTarget& target = targets_[i];
        p.deadline = Clock::now() + options_.timeout;
        p.deadline_timer = loop_.at(p.deadline, [this, i] {
            pings_[i].deadline_timer.reset();
            expire(i);
        });
        ++active_;
        if (target.srv) {
            p.stage = Stage::Srv;
            resolver_->query_srv(srv_name(target.host), [this, i](Result<std::vector<net::SrvRecord>> answer) {
                pings_[i].srv_answer = std::move(answer);
                answered(i);
            });
            return;
        }
        resolve(i, target.host, target.port);
    }

    void resolve(std::size_t i, const std::string& host, std::uint16_t port) {
        Ping& p = pings_[i];
        reports_[i].host = host;
        reports_[i].port = port;
        if (auto numeric = net::numeric_address(host, port)) {
            connect(i, {*numeric});
            return;
        }
        p.stage = Stage::Resolve;
        resolver_->query_addresses(host, port, [this, i](Result<std::vector<net::SocketAddress>> answer) {
            pings_[i].address_answer = std::move(answer);
            answered(i);
        });
    }

    // Look-up answers arrive in callbacks, from inside the resolver or from the query call itself;
    // they are acted on in a task of their own.
    void answered(std::size_t i) {
        ready_.push_back(i);
        if (ready_.size() == 1) loop_.post([this] { process_ready(); });
    }

    void process_ready() {
        while (!ready_.empty()) {
            const std::size_t i = ready_.front();
            ready_.pop_front();
            Ping& p = pings_[i];
            if (p.stage == Stage::Srv && p.srv_answer) {
                auto answer = std::move(*p.srv_answer);
                p.srv_answer.reset();
                const PingTarget& target = targets_[i];
                if (answer && !answer->empty()) {
                    const auto best = best_record(*answer);
                    reports_[i].srv = srv_name(target.host);
                    resolve(i, best.target, best.port);
                } else {
                    // No record (or no answer): the host itself, as the game's client falls back.
                    resolve(i, target.host, target.port);
                }
            } else if (p.stage == Stage::Resolve && p.address_answer) {
                auto answer = std::move(*p.address_answer);
                p.address_answer.reset();
                if (!answer) {
                    connect_failed(i, std::move(answer.error()));
                    continue;
                }
                connect(i, std::move(*answer));
            }
        }
    }

    void connect_failed(std::size_t i, Error error) {
        const PingReport& r = reports_[i];
        finish(i, std::unexpected(Error(fmt::format("connect {}:{}", r.host, r.port), std::move(error))));
    }

    // Races the addresses within what is left of the ping's time.
    void connect(std::size_t i, std::vector<net::SocketAddress> addresses) {
        Ping& p = pings_[i];
        // The ping's own deadline ends a race that is still running, with the ping's time-out
        // text; the race's is only a backstop past it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - Clock::now());
        p.stage = Stage::Connect;
        p.connector = std::make_unique<net::Connector>(
            loop_, std::move(addresses), std::max(left, std::chrono::milliseconds(0)) + std::chrono::seconds(1),
            [this, i](Result<net::Connector::Connected> connected) { on_connected(i, std::move(connected)); });
    }

    void on_connected(std::size_t i, Result<net::Connector::Connected> connected) {
        Ping& p = pings_[i];
        // The report runs from the loop while the connector is still held; it is dropped later.
        loop_.post([connector = std::shared_ptr<net::Connector>(std::move(p.connector))] {});
        if (!connected) {
            connect_failed(i, std::move(connected.error()));
            return;
        }
        p.connected = connected->address;
        if (!watch_socket(i, connected->fd, EPOLLIN)) return;
        begin_exchange(i);
    }

    // Hands `fd` to the ping and the loop; false when the ping ended because the loop refused it.
    bool watch_socket(std::size_t i, int fd, std::uint32_t events) {
        Ping& p = pings_[i];
        p.fd = fd;
        auto watched = loop_.watch(fd, events, [this, i](std::uint32_t ready) { handle(i, ready); });
        if (!watched) {
            finish(i, std::unexpected(std::move(watched.error())));
            return false;
        }
        return true;
    }

    void want_write(std::size_t i, bool write) {
        Ping& p = pings_[i];
        if (p.fd >= 0) (void)loop_.change(p.fd, write ? EPOLLIN | EPOLLOUT : EPOLLIN);
    }

    void begin_exchange(std::size_t i) {
        Ping& p = pings_[i];
        p.t0 = Clock::now();
        if (p.stage == Stage::Connect) {
            // Handshake and status request leave together, in one segment.
            const PingReport& r = reports_[i];
            p.out = net::encode_frame(0x00, handshake_body(r.host, r.port, NEXT_STATE_STATUS), net::Compression::off());
            const auto request = net::encode_frame(status::StatusRequest::ID, encode(status::StatusRequest{}).bytes(),
                                                   net::Compression::off());
            p.out.insert(p.out.end(), request.begin(), request.end());
            p.stage = Stage::Modern;
        } else {
            p.out = legacy::encode_request(reports_[i].host, reports_[i].port);
            p.stage = Stage::Legacy;
        }
        p.out_pos = 0;
        flush(i);
    }

    void close_socket(Ping& p) {
        if (p.fd >= 0) {
            loop_.forget(p.fd);
            ::close(p.fd);
        }
        p.fd = -1;
    }

    // What a ping holds on the loop and the system, dropped when it ends.
    void release(Ping& p) {
        close_socket(p);
        if (p.deadline_timer) loop_.cancel(*p.deadline_timer);
        p.deadline_timer.reset();
        p.connector.reset();
    }

    void handle(std::size_t i, std::uint32_t revents) {
        Ping& p = pings_[i];
        if (p.stage == Stage::LegacyConnect) {
            if (auto connected = net::finish_connect(p.fd); !connected) {
                close_socket(p);
                finish(i, std::unexpected(std::move(*p.modern_error)));
                return;
            }
            (void)loop_.change(p.fd, EPOLLIN);
            begin_exchange(i);
            return;
        }
        if ((revents & EPOLLOUT) != 0 && p.out_pos < p.out.size()) {
            if (!flush(i)) return;
        }
        if ((revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) receive(i);
    }

    // Sends what is pending; false when the ping ended.
    bool flush(std::size_t i) {
        Ping& p = pings_[i];
        while (p.out_pos < p.out.size()) {
            const ssize_t n = ::send(p.fd, p.out.data() + p.out_pos, p.out.size() - p.out_pos, MSG_NOSIGNAL);
            if (n > 0) {
                p.out_pos += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                want_write(i, true);
                return true;
            }
            const int error = errno;
            exchange_failed(
                i, n == 0 ? Error(ErrorKind::Closed, "failed to write whole buffer") : net::system_error(error),
                error == EPIPE || error == ECONNRESET ? Closed::ByPeer : Closed::No);
            return false;
        }
        want_write(i, false);
        return true;
    }

    void receive(std::size_t i) {
        Ping& p = pings_[i];
        const auto room = p.in.receive_buffer();
        ssize_t n;
        do {
            n = ::recv(p.fd, room.data(), room.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            exchange_failed(i, net::system_error(error), error == ECONNRESET ? Closed::ByPeer : Closed::No);
            return;
        }
        p.in.received(static_cast<std::size_t>(n));
        if (p.stage == Stage::Legacy) {
            read_legacy(i, n == 0);
            return;
        }
        if (n > 0) read_frames(i);
        // Still waiting for bytes the peer will never send.
        if (n == 0 && pings_[i].stage == Stage::Modern) {
            exchange_failed(i, Error(ErrorKind::Closed, "failed to fill whole buffer"), Closed::ByPeer);
        }
    }

    void read_frames(std::size_t i) {
        Ping& p = pings_[i];
        while (p.stage == Stage::Modern) {
            // Nothing in this state is longer than the longest status: a frame that claims more
            // must not make the client wait for (and hold) megabytes.
            if (const auto length = p.in.pending_length(); length && *length > status::MAX_STATUS_FRAME_LENGTH) {
                exchange_failed(i,
                                Error(ErrorKind::TooLarge, fmt::format("status frame length {} exceeds {}", *length,
                                                                       status::MAX_STATUS_FRAME_LENGTH)),
                                Closed::No);
                return;
            }
            auto packet = p.in.next();
            if (!packet) {
                exchange_failed(i, std::move(packet.error()), Closed::No);
                return;
            }
            if (!*packet) return;
            if (!p.have_status) {
                on_status(i, **packet);
            } else {
                on_pong(i, **packet);
            }
        }
    }

    void on_status(std::size_t i, const net::Packet& packet) {
        Ping& p = pings_[i];
        if (packet.id != status::StatusResponse::ID) {
            exchange_failed(
                i, Error(ErrorKind::Malformed, fmt::format("expected status response 0x00, got {}", hex_id(packet.id))),
                Closed::No);
            return;
        }
        auto response = decode_body<status::StatusResponse>(packet.body);
        if (!response) {
            exchange_failed(i, std::move(response.error()), Closed::No);
            return;
        }
        auto parsed = parse_status(response->json);
        if (!parsed) {
            exchange_failed(i, Error("status json", std::move(parsed.error())), Closed::No);
            return;
        }
        p.status = std::move(*parsed);
        p.have_status = true;
        p.out =
            net::encode_frame(status::PingRequest::ID, encode(status::PingRequest{}).bytes(), net::Compression::off());
        p.out_pos = 0;
        flush(i);
    }

    void on_pong(std::size_t i, const net::Packet& packet) {
        Ping& p = pings_[i];
        const auto latency = whole_ms(Clock::now() - p.t0);
        if (packet.id != status::PongResponse::ID) {
            exchange_failed(i,
                            Error(ErrorKind::Malformed, fmt::format("expected pong 0x01, got {}", hex_id(packet.id))),
                            Closed::No);
            return;
        }
        finish(i, StatusResult{std::move(p.status), latency});
    }

    void read_legacy(std::size_t i, bool closed) {
        Ping& p = pings_[i];
        auto answer = legacy::decode_answer(p.in.buffered());
        if (answer && *answer) {
            const auto latency = whole_ms(Clock::now() - p.t0);
            reports_[i].legacy = true;
            finish(i, StatusResult{legacy_server_status(std::move(**answer)), latency});
            return;
        }
        if (!answer || closed) finish(i, std::unexpected(std::move(*p.modern_error)));
    }

    void exchange_failed(std::size_t i, Error error, Closed closed) {
        Ping& p = pings_[i];
        close_socket(p);
        if (p.stage == Stage::Legacy) {
            finish(i, std::unexpected(std::move(*p.modern_error)));
            return;
        }
        if (!p.have_status && closed == Closed::ByPeer) {
            // Servers older than 1.7 close the connection on a modern handshake; ask them the old way once.
            p.modern_error = std::move(error);
            p.in.clear();
            p.out.clear();
            auto fd = net::start_connect(p.connected);
            if (!fd) {
                finish(i, std::unexpected(std::move(*p.modern_error)));
                return;
            }
            p.stage = Stage::LegacyConnect;
            watch_socket(i, *fd, EPOLLOUT);
            return;
        }
        finish(i, std::unexpected(std::move(error)));
    }

    void expire(std::size_t i) {
        Ping& p = pings_[i];
        // A legacy attempt that times out leaves the modern exchange's own failure standing.
        if (p.modern_error) {
            finish(i, std::unexpected(std::move(*p.modern_error)));
        } else {
            finish(i, std::unexpected(Error(ErrorKind::TimedOut, net::timed_out_text(options_.timeout))));
        }
    }

    void finish(std::size_t i, Result<StatusResult> result) {
        Ping& p = pings_[i];
        if (p.stage == Stage::Done) return;
        release(p);
        // Release the buffers now: a long list keeps only its reports.
        p = Ping{.stage = Stage::Done};
        reports_[i].result = std::move(result);
        --active_;
        ++done_;
        if (next_ < targets_.size()) loop_.post([this] { refill(); });
        if (finished()) report_finished();
    }

    void report_finished() {
        if (!on_finished_) return;
        loop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired() && on_finished_) std::exchange(on_finished_, {})();
        });
    }

    net::EventLoop& loop_;
    std::span<const PingTarget> targets_;
    PingOptions options_;
    net::Resolver* resolver_;
    std::vector<Ping> pings_;
    std::vector<PingReport> reports_;
    std::size_t active_ = 0;
    std::deque<std::size_t> ready_;
    std::size_t next_ = 0;
    std::size_t done_ = 0;
    std::function<void()> on_finished_;
    // Posted tasks check it: an engine destroyed before its report ran is not called back.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

struct PingBatch::Impl {
    std::vector<PingTarget> targets;
    Engine engine;
    Impl(net::EventLoop& loop, std::vector<PingTarget> t, const PingOptions& options, net::Resolver* resolver)
        : targets(std::move(t)), engine(loop, targets, options, resolver) {}
};

PingBatch::PingBatch(net::EventLoop& loop, std::vector<PingTarget> targets, const PingOptions& options,
                     net::Resolver* resolver, std::function<void(std::vector<PingReport>)> done)
    : impl_(std::make_unique<Impl>(loop, std::move(targets), options, resolver)) {
    impl_->engine.start([this, done = std::move(done)] {
        finished_ = true;
        done(impl_->engine.take_reports());
    });
}

PingBatch::~PingBatch() = default;

bool needs_resolver(const PingTarget& target) { return target.srv || !net::numeric_address(target.host, target.port); }

Result<Endpoint> resolve_endpoint(const ServerAddress& address, std::chrono::milliseconds timeout) {
    Endpoint endpoint{address.host, address.port_or_default(), std::nullopt};
    if (!address.wants_srv()) return endpoint;
    auto resolver = QUILL_TRY(net::Resolver::create(net::dns_servers_setting()));
    net::EventLoop loop;
    loop.add_source(resolver);
    std::optional<Result<std::vector<net::SrvRecord>>> answer;
    resolver.query_srv(srv_name(address.host),
                       [&answer](Result<std::vector<net::SrvRecord>> a) { answer = std::move(a); });
    const auto deadline = Clock::now() + timeout;
    while (!answer && Clock::now() < deadline) {
        if (!loop.run_once(deadline)) break;
    }
    loop.remove_source(resolver);
    if (answer && *answer && !(*answer)->empty()) {
        const auto best = best_record(**answer);
        endpoint.host = best.target;
        endpoint.port = best.port;
        endpoint.srv = srv_name(address.host);
    }
    return endpoint;
}

Result<std::vector<PingReport>> ping_many(std::span<const PingTarget> targets, const PingOptions& options) {
    net::EventLoop loop;
    std::optional<net::Resolver> resolver;
    if (std::any_of(targets.begin(), targets.end(), needs_resolver)) {
        auto created = QUILL_TRY(net::Resolver::create(net::dns_servers_setting()));
        resolver.emplace(std::move(created));
        loop.add_source(*resolver);
    }
    Status ran;
    std::vector<PingReport> reports;
    {
        Engine engine(loop, targets, options, resolver ? &*resolver : nullptr);
        engine.start();
        ran = loop.run_until([&] { return engine.finished(); });
        reports = engine.take_reports();
    }
    if (resolver) loop.remove_source(*resolver);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return reports;
}

}  // namespace quill::protocol
