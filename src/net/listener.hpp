#pragma once

#include <chrono>
#include <cstdint>

#include "net/connection.hpp"
#include "platform/error.hpp"

namespace quill::net {

// A listening TCP socket on 127.0.0.1 for the accepting side (demo server, test peers).
class Listener {
public:
    // Port 0 picks an ephemeral port; `port()` tells which.
    static Result<Listener> bind_loopback(std::uint16_t port);

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    std::uint16_t port() const { return port_; }
    // Waits at most `timeout` for one peer; "accept timed out" when none comes.
    Result<Connection> accept(std::chrono::milliseconds timeout);
    // Waits without a time limit.
    Result<Connection> accept();

private:
    Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quill::net
