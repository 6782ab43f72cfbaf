#include "protocol/pinger.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "net/connection.hpp"
#include "net/connector.hpp"
#include "net/resolver.hpp"
#include "net/socket.hpp"
#include "platform/try.hpp"
#include "protocol/handshake.hpp"
#include "protocol/legacy_status.hpp"
#include "protocol/status_packets.hpp"

namespace quill::protocol {

namespace {

using Clock = std::chrono::steady_clock;
// A status answer is mostly a few hundred bytes; a favicon grows the buffer as it arrives.
constexpr std::size_t PING_BUFFER = 4 * 1024;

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
    std::optional<net::Connector> connector;
    net::SocketAddress connected;
    int fd = -1;
    // Counts the sockets this ping opened, so a poll result never reaches a later socket that
    // reused the descriptor number.
    unsigned socket_generation = 0;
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
    Engine(std::span<const PingTarget> targets, const PingOptions& options, std::optional<net::Resolver> resolver)
        : targets_(targets), options_(options), resolver_(std::move(resolver)), pings_(targets.size()),
          reports_(targets.size()) {
        if (options_.max_in_flight == 0) options_.max_in_flight = net::connection_budget();
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ~Engine() {
        for (auto& p : pings_) {
            if (p.fd >= 0) ::close(p.fd);
        }
    }

    std::vector<PingReport> run() {
        std::vector<pollfd> fds;
        // Which ping the descriptors from `slot` on belong to: `count` of a connector's race, or
        // one socket of the given generation.
        struct Owner {
            std::size_t slot;
            std::size_t count;
            std::size_t ping;
            unsigned generation;
            bool racing;
        };
        std::vector<Owner> owners;
        while (done_ < targets_.size()) {
            while (active_.size() < options_.max_in_flight && next_ < targets_.size()) start(next_++);
            process_ready();
            if (done_ == targets_.size()) break;
            if (active_.empty()) continue;

            fds.clear();
            owners.clear();
            if (resolver_) resolver_->poll_fds(fds);
            const std::size_t resolver_fds = fds.size();
            auto wake = Clock::time_point::max();
            for (std::size_t i : active_) {
                const Ping& p = pings_[i];
                wake = std::min(wake, p.deadline);
                if (p.stage == Stage::Connect && p.connector) {
                    wake = std::min(wake, p.connector->next_wake());
                    const std::size_t slot = fds.size();
                    p.connector->poll_fds(fds);
                    owners.push_back({slot, fds.size() - slot, i, p.socket_generation, true});
                    continue;
                }
                if (p.fd < 0) continue;
                short events = 0;
                if (p.stage == Stage::LegacyConnect) {
                    events = POLLOUT;
                } else {
                    events = POLLIN;
                    if (p.out_pos < p.out.size()) events |= POLLOUT;
                }
                owners.push_back({fds.size(), 1, i, p.socket_generation, false});
                fds.push_back({p.fd, events, 0});
            }
            const auto now = Clock::now();
            auto wait =
                wake <= now ? std::chrono::milliseconds(0) : std::chrono::ceil<std::chrono::milliseconds>(wake - now);
            if (resolver_) {
                if (auto dns = resolver_->next_timeout()) wait = std::min(wait, *dns);
            }
            const int ready =
                ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(wait.count(), 60000)));
            if (ready < 0 && errno != EINTR) {
                // Nothing to wait on can only mean a broken descriptor set; fail what is in flight.
                const Error error = net::system_error(errno);
                for (std::size_t i : std::vector<std::size_t>(active_)) finish(i, std::unexpected(error));
                continue;
            }
            if (resolver_) resolver_->process(std::span(fds).first(resolver_fds));
            process_ready();
            for (const Owner& owner : owners) {
                Ping& ping = pings_[owner.ping];
                if (owner.racing) {
                    // Also when nothing happened: the race starts attempts and gives up by time.
                    if (ping.stage == Stage::Connect && ping.connector) {
                        ping.connector->process(std::span(fds).subspan(owner.slot, owner.count));
                        check_connected(owner.ping);
                    }
                    continue;
                }
                const pollfd& p = fds[owner.slot];
                // The ping may have moved on (finished, or a new socket) since the set was built.
                if (p.revents != 0 && ping.fd == p.fd && ping.socket_generation == owner.generation) {
                    handle(owner.ping, p.revents);
                }
            }
            expire();
        }
        return std::move(reports_);
    }

private:
    void start(std::size_t i) {
        Ping& p = pings_[i];
        const PingTarget& target = targets_[i];
        p.deadline = Clock::now() + options_.timeout;
        active_.push_back(i);
        if (target.srv) {
            p.stage = Stage::Srv;
            resolver_->query_srv(srv_name(target.host), [this, i](Result<std::vector<net::SrvRecord>> answer) {
                pings_[i].srv_answer = std::move(answer);
                ready_.push_back(i);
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
            ready_.push_back(i);
        });
    }

    // Look-up answers arrive in callbacks; they are acted on here, outside the resolver.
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
        p.connector.emplace(std::move(addresses),
                            std::max(left, std::chrono::milliseconds(0)) + std::chrono::seconds(1));
        p.stage = Stage::Connect;
        check_connected(i);
    }

    void check_connected(std::size_t i) {
        Ping& p = pings_[i];
        if (!p.connector->done()) return;
        auto fd = p.connector->take();
        if (!fd) {
            p.connector.reset();
            connect_failed(i, std::move(fd.error()));
            return;
        }
        p.connected = p.connector->connected_address();
        p.connector.reset();
        p.fd = *fd;
        ++p.socket_generation;
        begin_exchange(i);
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
        if (p.fd >= 0) ::close(p.fd);
        p.fd = -1;
    }

    void handle(std::size_t i, short revents) {
        Ping& p = pings_[i];
        if (p.stage == Stage::LegacyConnect) {
            if (auto connected = net::finish_connect(p.fd); !connected) {
                close_socket(p);
                finish(i, std::unexpected(std::move(*p.modern_error)));
                return;
            }
            begin_exchange(i);
            return;
        }
        if ((revents & POLLOUT) != 0 && p.out_pos < p.out.size()) {
            if (!flush(i)) return;
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) receive(i);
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
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            const int error = errno;
            exchange_failed(
                i, n == 0 ? Error(ErrorKind::Closed, "failed to write whole buffer") : net::system_error(error),
                error == EPIPE || error == ECONNRESET ? Closed::ByPeer : Closed::No);
            return false;
        }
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
            p.fd = *fd;
            ++p.socket_generation;
            p.stage = Stage::LegacyConnect;
            return;
        }
        finish(i, std::unexpected(std::move(error)));
    }

    void expire() {
        const auto now = Clock::now();
        for (std::size_t k = 0; k < active_.size();) {
            const std::size_t i = active_[k];
            Ping& p = pings_[i];
            if (now < p.deadline) {
                ++k;
                continue;
            }
            // A legacy attempt that times out leaves the modern exchange's own failure standing.
            if (p.modern_error) {
                finish(i, std::unexpected(std::move(*p.modern_error)));
            } else {
                finish(i, std::unexpected(Error(ErrorKind::TimedOut, net::timed_out_text(options_.timeout))));
            }
        }
    }

    void finish(std::size_t i, Result<StatusResult> result) {
        Ping& p = pings_[i];
        close_socket(p);
        p.stage = Stage::Done;
        // Release the buffers now: a long list keeps only its reports.
        p = Ping{.stage = Stage::Done};
        reports_[i].result = std::move(result);
        active_.erase(std::find(active_.begin(), active_.end(), i));
        ++done_;
    }

    std::span<const PingTarget> targets_;
    PingOptions options_;
    std::optional<net::Resolver> resolver_;
    std::vector<Ping> pings_;
    std::vector<PingReport> reports_;
    std::vector<std::size_t> active_;
    std::deque<std::size_t> ready_;
    std::size_t next_ = 0;
    std::size_t done_ = 0;
};

bool needs_resolver(const PingTarget& target) { return target.srv || !net::numeric_address(target.host, target.port); }

}  // namespace

Result<Endpoint> resolve_endpoint(const ServerAddress& address, std::chrono::milliseconds timeout) {
    Endpoint endpoint{address.host, address.port_or_default(), std::nullopt};
    if (!address.wants_srv()) return endpoint;
    auto resolver = QUILL_TRY(net::Resolver::create(net::dns_servers_setting()));
    std::optional<Result<std::vector<net::SrvRecord>>> answer;
    resolver.query_srv(srv_name(address.host),
                       [&answer](Result<std::vector<net::SrvRecord>> a) { answer = std::move(a); });
    const auto deadline = Clock::now() + timeout;
    std::vector<pollfd> fds;
    while (!answer && Clock::now() < deadline) {
        fds.clear();
        resolver.poll_fds(fds);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (auto dns = resolver.next_timeout()) wait = std::min(wait, *dns);
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) < 0 &&
            errno != EINTR) {
            break;
        }
        resolver.process(fds);
    }
    if (answer && *answer && !(*answer)->empty()) {
        const auto best = best_record(**answer);
        endpoint.host = best.target;
        endpoint.port = best.port;
        endpoint.srv = srv_name(address.host);
    }
    return endpoint;
}

Result<std::vector<PingReport>> ping_many(std::span<const PingTarget> targets, const PingOptions& options) {
    std::optional<net::Resolver> resolver;
    if (std::any_of(targets.begin(), targets.end(), needs_resolver)) {
        auto created = QUILL_TRY(net::Resolver::create(net::dns_servers_setting()));
        resolver.emplace(std::move(created));
    }
    Engine engine(targets, options, std::move(resolver));
    return engine.run();
}

}  // namespace quill::protocol
