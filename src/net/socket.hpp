#pragma once

#include <memory>
#include <string>

#include "net/connection.hpp"

namespace quill::net {

// The text of the current errno, as the system words it.
std::string system_error_text(int error_number);

// A connected socket as a byte stream. Owns the descriptor; EINTR is retried, sends never raise
// SIGPIPE.
class SocketTransport final : public Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
    Status write_all(std::span<const std::uint8_t> bytes) override;

private:
    int fd_;
};

// Sets the read and write time-outs of a socket.
Status set_socket_timeouts(int fd, std::chrono::seconds timeout);

}  // namespace quill::net
