#include "net/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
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
    if (timeout.count() % 1000 == 0) return fmt::format("timed out after {} s", timeout.count() / 1000);
    return fmt::format("timed out after {} ms", timeout.count());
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

void SocketTransport::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                                   std::string message) {
    deadline_ = deadline;
    deadline_message_ = std::move(message);
}

void SocketTransport::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

Result<std::size_t> SocketTransport::read_some(std::span<std::uint8_t> out) {
    // Waiting first bounds the wait by the time-out and by the exchange's deadline, whichever
    // comes first, so a trickle of bytes cannot keep an exchange alive past its deadline.
    auto wait = timeout_;
    bool deadline_first = false;
    if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left <= wait) {
            wait = std::max(left, std::chrono::milliseconds(0));
            deadline_first = true;
        }
    }
    auto ready = QUILL_TRY(wait_readable(wait));
    if (!ready) return fail(ErrorKind::TimedOut, deadline_first ? deadline_message_ : timed_out_text(timeout_));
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
    QUILL_TRY(set_socket_timeouts(fd, IO_TIMEOUT));
    return Connection(std::move(transport));
}

namespace {

Status connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
    if (::connect(fd, address, length) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR) return fail(system_error(errno));
    pollfd p{fd, POLLOUT, 0};
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) break;
        if (ready == 0) return fail(ErrorKind::TimedOut, timed_out_text(timeout));
        if (errno != EINTR) return fail(system_error(errno));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(system_error(errno));
    if (err != 0) return fail(system_error(err));
    return {};
}

}  // namespace

Result<Connection> connect_server(std::string_view host, std::uint16_t port) {
    std::string host_text(host);
    std::string port_text = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0) {
        std::string detail = rc == EAI_SYSTEM ? system_error_text(errno) : ::gai_strerror(rc);
        return wrap(Error(detail), "connect {}:{}", host, port);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::optional<Error> last;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking only while connecting, so the attempt can be given up after the time-out.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = system_error(errno);
            continue;
        }
        auto connected = connect_within(fd, a->ai_addr, a->ai_addrlen, IO_TIMEOUT);
        if (connected && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
            return Connection::from_socket(fd);
        }
        last = connected ? system_error(errno) : connected.error();
        ::close(fd);
    }
    if (!last) last = Error(ErrorKind::NotFound, "could not resolve to any addresses");
    return wrap(std::move(*last), "connect {}:{}", host, port);
}

}  // namespace quill::net
