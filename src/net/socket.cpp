#include "net/socket.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/core.h>

namespace quill::net {

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

SocketTransport::~SocketTransport() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> SocketTransport::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(system_error_text(errno));
    }
}

Status SocketTransport::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status set_socket_timeouts(int fd, std::chrono::seconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(system_error_text(errno));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(system_error_text(errno));
    return {};
}

Result<Connection> Connection::from_socket(int fd) {
    auto transport = std::make_unique<SocketTransport>(fd);
    if (auto set = set_socket_timeouts(fd, IO_TIMEOUT); !set) return std::unexpected(set.error());
    return Connection(std::move(transport));
}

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
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = Error(system_error_text(errno));
            continue;
        }
        int result;
        do {
            result = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (result != 0 && errno == EINTR);
        if (result == 0) return Connection::from_socket(fd);
        if (errno == EINPROGRESS || errno == EALREADY) {
            // An interrupted connect keeps going in the background; wait for its outcome.
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, -1);
            } while (ready < 0 && errno == EINTR);
            int err = 0;
            socklen_t len = sizeof err;
            if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                return Connection::from_socket(fd);
            }
            last = Error(system_error_text(err != 0 ? err : errno));
        } else {
            last = Error(system_error_text(errno));
        }
        ::close(fd);
    }
    if (!last) last = Error("could not resolve to any addresses");
    return wrap(std::move(*last), "connect {}:{}", host, port);
}

}  // namespace quill::net
