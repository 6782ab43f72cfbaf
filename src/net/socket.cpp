#include "net/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/try.hpp"

namespace quill::net {

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

ErrorKind system_error_kind(int error_number) {
    switch (error_number) {
        case ECONNREFUSED: return ErrorKind::Refused;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED: return ErrorKind::Reset;
        case ENOENT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EADDRNOTAVAIL: return ErrorKind::NotFound;
        default: return ErrorKind::Io;
    }
}

Error system_error(int error_number) { return Error(system_error_kind(error_number), system_error_text(error_number)); }

SocketTransport::~SocketTransport() {
    if (fd_ >= 0) ::close(fd_);
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
    // In seconds, as time-outs are given on the command line; a fraction only when there is one.
    if (timeout.count() % 1000 == 0) return fmt::format("timed out after {} s", timeout.count() / 1000);
    return fmt::format("timed out after {} s", static_cast<double>(timeout.count()) / 1000.0);
}

Result<bool> SocketTransport::wait_readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return fail(system_error(errno));
    }
}

Result<std::size_t> SocketTransport::read_some(std::span<std::uint8_t> out) {
    auto ready = QUILL_TRY(wait_readable(timeout_));
    if (!ready) return fail(ErrorKind::TimedOut, timed_out_text(timeout_));
    for (;;) {
        ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::TimedOut, timed_out_text(timeout_));
        if (errno != EINTR) return fail(system_error(errno));
    }
}

Status SocketTransport::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The send time-out of the socket ran out with the peer reading nothing.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::TimedOut, timed_out_text(timeout_));
            return fail(system_error(errno));
        }
        if (n == 0) return fail(ErrorKind::Closed, "failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Best effort: without it the budget follows the lower limit.
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t connection_budget() {
    // Descriptors kept for everything that is not a connection.
    constexpr rlim_t RESERVED = 64;
    // An unlimited soft limit still has select()-free code and memory behind it.
    constexpr rlim_t CEILING = 1 << 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? CEILING : std::min(limit.rlim_cur, CEILING);
    return soft > RESERVED ? static_cast<std::size_t>(soft - RESERVED) : 1;
}

Status set_socket_timeouts(int fd, std::chrono::seconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(system_error(errno));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(system_error(errno));
    return {};
}

Result<int> start_connect(const SocketAddress& address) {
    int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(system_error(errno));
    int result;
    do {
        result = ::connect(fd, address.get(), address.length);
    } while (result != 0 && errno == EINTR);
    if (result == 0 || errno == EINPROGRESS || errno == EALREADY) return fd;
    const int error = errno;
    ::close(fd);
    return fail(system_error(error));
}

Status finish_connect(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(system_error(errno));
    if (error != 0) return fail(system_error(error));
    return {};
}

Result<Connection> Connection::from_socket(int fd) {
    auto transport = std::make_unique<SocketTransport>(fd);
    // Blocking from here on (a socket from a non-blocking connect included): reads and writes
    // wait with the socket's own time-outs.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return fail(system_error(errno));
    QUILL_TRY(set_socket_timeouts(fd, IO_TIMEOUT));
    return Connection(std::move(transport));
}

}  // namespace quill::net
