#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "net/event_loop.hpp"
#include "net/resolver.hpp"
#include "platform/error.hpp"

namespace quill::net {

// One non-blocking connect over every address a name resolved to, raced as RFC 8305 (Happy
// Eyeballs v2) describes: the addresses alternate between the two families, starting with the
// first one's; each attempt gets ATTEMPT_DELAY to succeed before the next one starts alongside
// it, and a failed attempt starts the next one at once. The first connected socket wins and the
// others are closed. It runs on the caller's event loop and reports once, from the loop, never
// from the constructor; dropping it before then cancels the race.
class Connector {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds ATTEMPT_DELAY{250};

    struct Connected {
        int fd = -1;  // owned by the callback's receiver from here on
        SocketAddress address;
    };
    // The connected socket, or the last attempt's error, or "timed out after {timeout}" at the
    // deadline; "could not resolve to any addresses" without addresses.
    using Done = std::function<void(Result<Connected>)>;

    Connector(EventLoop& loop, std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout, Done done);
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    ~Connector();

    bool done() const { return finished_; }

private:
    struct Attempt {
        int fd = -1;
        std::size_t address = 0;
    };
    void start_next();
    void attempt_ready(int fd);
    void finish(Result<Connected> outcome);
    void drop_attempts(int keep);

    EventLoop* loop_;
    std::vector<SocketAddress> addresses_;
    std::chrono::milliseconds timeout_;
    Done done_;
    std::size_t next_ = 0;
    std::vector<Attempt> attempts_;
    std::optional<Error> last_error_;
    std::optional<EventLoop::TimerId> deadline_timer_;
    std::optional<EventLoop::TimerId> next_timer_;
    bool finished_ = false;
    // The outcome between finishing and its report, which runs as a posted task.
    std::optional<Result<Connected>> outcome_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// Orders addresses for a race: the families alternate, starting with the first address's
// (RFC 8305 section 4); within a family the resolver's order stays.
std::vector<SocketAddress> interleave_families(std::vector<SocketAddress> addresses);

// Runs one race to its end on a loop of its own.
Result<int> connect_any(std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout);

}  // namespace quill::net
