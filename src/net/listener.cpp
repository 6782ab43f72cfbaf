#include "net/listener.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.hpp"

namespace quill::net {

Result<Listener> Listener::bind_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(system_error(errno));
    Listener listener(fd, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return wrap(system_error(errno), "bind 127.0.0.1:{}", port);
    }
    if (::listen(fd, 16) != 0) return fail(system_error(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(system_error(errno));
    listener.port_ = ntohs(addr.sin_port);
    return listener;
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Connection> Listener::accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready > 0) break;
        if (ready == 0) return fail(ErrorKind::TimedOut, "accept timed out");
        if (errno != EINTR) return fail(system_error(errno));
    }
    return accept();
}

Result<Connection> Listener::accept() {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Connection::from_socket(fd);
        if (errno != EINTR && errno != ECONNABORTED) return fail(system_error(errno));
    }
}

}  // namespace quill::net
