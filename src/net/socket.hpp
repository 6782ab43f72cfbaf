#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/connection.hpp"
#include "net/resolver.hpp"

namespace quill::net {

// The text of the current errno, as the system words it.
std::string system_error_text(int error_number);
// The same text as an error whose kind follows the errno (refused, timed out, closed, ...).
ErrorKind system_error_kind(int error_number);
Error system_error(int error_number);

// A connected socket as a byte stream. Owns the descriptor; EINTR is retried, sends never raise
// SIGPIPE.
// A read that waits `timeout` for a byte, or a send blocked that long, fails with
// "timed out after {timeout}".
class SocketTransport final : public Transport {
public:
    explicit SocketTransport(int fd, std::chrono::milliseconds timeout = IO_TIMEOUT) : fd_(fd), timeout_(timeout) {}
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
    Status write_all(std::span<const std::uint8_t> bytes) override;
    Result<bool> wait_readable(std::chrono::milliseconds timeout) override;

private:
    int fd_;
    std::chrono::milliseconds timeout_;
};

// The one wording of a time-out: "timed out after 15 s", "timed out after 1.5 s".
std::string timed_out_text(std::chrono::milliseconds timeout);

// Opens a non-blocking socket and starts connecting it: the descriptor, whose connect may
// still be in progress (wait until it is writable, then call finish_connect), or the system error.
Result<int> start_connect(const SocketAddress& address);
// The outcome of a non-blocking connect once its socket is writable.
Status finish_connect(int fd);

// Raises the soft limit on open files to the hard limit, once at start: how many connections a
// process may hold at once is the system's to say, not a constant's.
void raise_open_file_limit();
// How many connections may be open at once: the soft open-file limit less a margin for the
// process's other descriptors (standard streams, the resolver's sockets, files), at least 1.
std::size_t connection_budget();

// Sets the read and write time-outs of a socket.
Status set_socket_timeouts(int fd, std::chrono::seconds timeout);

}  // namespace quill::net
