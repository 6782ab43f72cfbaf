#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "net/resolver.hpp"
#include "platform/error.hpp"

namespace quill::net {

// One non-blocking connect over every address a name resolved to, raced as RFC 8305 (Happy
// Eyeballs v2) describes: the addresses alternate between the two families, starting with the
// first one's; each attempt gets ATTEMPT_DELAY to succeed before the next one starts alongside
// it, and a failed attempt starts the next one at once. The first connected socket wins and the
// others are closed. It waits on nothing itself: the caller's loop watches `poll_fds`, wakes at
// `next_wake`, and hands the results to `process`.
class Connector {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds ATTEMPT_DELAY{250};

    // Starts the first attempt. Fails at the deadline with "timed out after {timeout}".
    Connector(std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout);
    Connector(Connector&&) noexcept;
    Connector& operator=(Connector&&) noexcept;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    ~Connector();

    // The sockets still connecting, each waiting to become writable.
    void poll_fds(std::vector<pollfd>& fds) const;
    Clock::time_point next_wake() const;
    // Takes the poll results of its own sockets (others are ignored) and the passing of time.
    void process(std::span<const pollfd> fds);

    bool done() const { return outcome_.has_value(); }
    // The connected socket (owned by the caller from here on), or the last attempt's error, or
    // the time-out; "could not resolve to any addresses" without addresses.
    Result<int> take();
    // The address the winning socket is connected to (valid once done and successful).
    const SocketAddress& connected_address() const { return addresses_[winner_]; }

private:
    struct Attempt {
        int fd = -1;
        std::size_t address = 0;
    };
    void start_next();
    void finish(Result<int> outcome);

    std::vector<SocketAddress> addresses_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
    Clock::time_point next_start_;
    std::size_t next_ = 0;
    std::size_t winner_ = 0;
    std::vector<Attempt> attempts_;
    std::optional<Error> last_error_;
    std::optional<Result<int>> outcome_;
};

// Orders addresses for a race: the families alternate, starting with the first address's
// (RFC 8305 section 4); within a family the resolver's order stays.
std::vector<SocketAddress> interleave_families(std::vector<SocketAddress> addresses);

// Runs one race to its end on the calling thread.
Result<int> connect_any(std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout);

}  // namespace quill::net
