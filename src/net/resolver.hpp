#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_loop.hpp"
#include "platform/error.hpp"

namespace quill::net {

// One socket address as the resolver found it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// The address of an IPv4 or IPv6 literal with `port`; nothing for any other text.
std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port);

struct SrvRecord {
    std::string target;
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};

// Non-blocking name resolution (A, AAAA, SRV) on the caller's event loop (add it as a source;
// it must not move while added). Callbacks run from inside `process` (or from the query call
// itself when the answer needs no network, e.g. /etc/hosts).
class Resolver final : public EventLoop::PollSource {
public:
    using SrvCallback = std::function<void(Result<std::vector<SrvRecord>>)>;
    using AddressCallback = std::function<void(Result<std::vector<SocketAddress>>)>;

    // `servers`: comma-separated host:port of the name servers to ask instead of the system's.
    static Result<Resolver> create(std::optional<std::string_view> servers);

    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;
    ~Resolver() override;

    void query_srv(const std::string& name, SrvCallback callback);
    void query_addresses(const std::string& host, std::uint16_t port, AddressCallback callback);

    // Appends the resolver's sockets with the events it waits for.
    void poll_fds(std::vector<pollfd>& fds) const override;
    // How long the caller may wait before `process` must run even without events.
    std::optional<std::chrono::milliseconds> next_timeout() const;
    std::optional<EventLoop::Clock::time_point> next_wake() const override;
    // Handles the poll results of the resolver's sockets (the others in `fds` are ignored) and
    // any query whose time is up.
    void process(std::span<const pollfd> fds) override;

private:
    struct Channel;
    explicit Resolver(std::unique_ptr<Channel> channel);
    std::unique_ptr<Channel> channel_;
};

// Where the name servers come from: QUILL_DNS_SERVERS when set and not empty, otherwise the
// system's configuration.
std::optional<std::string> dns_servers_setting();

}  // namespace quill::net
