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

#include "net/connector.hpp"
#include "net/event_loop.hpp"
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

void SocketTransport::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline, std::string message) {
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
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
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
    QUILL_TRY(set_socket_timeouts(fd, IO_TIMEOUT));
    return Connection(std::move(transport));
}

namespace {

// The addresses of `host`: a literal as it is, a name through c-ares (which reads the hosts file
// too), waiting at most `timeout`.
Result<std::vector<SocketAddress>> resolve_addresses(std::string_view host, std::uint16_t port,
                                                     std::chrono::milliseconds timeout) {
    if (auto numeric = numeric_address(host, port)) return std::vector<SocketAddress>{*numeric};
    auto resolver = QUILL_TRY(Resolver::create(dns_servers_setting()));
    std::optional<Result<std::vector<SocketAddress>>> answer;
    resolver.query_addresses(std::string(host), port,
                             [&answer](Result<std::vector<SocketAddress>> a) { answer = std::move(a); });
    EventLoop loop;
    loop.add_source(resolver);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Status waited;
    while (!answer && waited) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        waited = loop.run_once(deadline);
    }
    loop.remove_source(resolver);
    QUILL_TRY(waited);
    if (!answer) return fail(ErrorKind::TimedOut, timed_out_text(timeout));
    return std::move(*answer);
}

}  // namespace

Result<Connection> connect_server(std::string_view host, std::uint16_t port) {
    const auto started = std::chrono::steady_clock::now();
    auto addresses = resolve_addresses(host, port, IO_TIMEOUT);
    if (!addresses) return wrap(std::move(addresses.error()), "connect {}:{}", host, port);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        IO_TIMEOUT - (std::chrono::steady_clock::now() - started));
    auto fd = connect_any(std::move(*addresses), std::max(left, std::chrono::milliseconds(1)));
    if (!fd) return wrap(std::move(fd.error()), "connect {}:{}", host, port);
    // Blocking from here on: reads and writes wait with the socket's own time-outs.
    if (::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(*fd);
        return wrap(system_error(error), "connect {}:{}", host, port);
    }
    return Connection::from_socket(*fd);
}

}  // namespace quill::net
