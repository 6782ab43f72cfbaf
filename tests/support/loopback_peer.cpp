#include "support/loopback_peer.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.hpp"

namespace quill::test {

namespace {

// A socket transport that keeps a copy of every byte it receives.
class RecordingTransport final : public net::Transport {
public:
    RecordingTransport(int fd, std::chrono::milliseconds timeout,
                       std::function<void(std::span<const std::uint8_t>)> record)
        : socket_(fd, timeout), record_(std::move(record)) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
        auto n = socket_.read_some(out);
        if (n && *n > 0) record_(out.first(*n));
        return n;
    }
    Status write_all(std::span<const std::uint8_t> bytes) override { return socket_.write_all(bytes); }

private:
    net::SocketTransport socket_;
    std::function<void(std::span<const std::uint8_t>)> record_;
};

}  // namespace

Result<net::Packet> LoopbackPeer::Session::read() {
    auto packet = connection_.read_packet(compression);
    if (packet) {
        std::lock_guard lock(peer_.mutex_);
        peer_.packets_.push_back(*packet);
    }
    return packet;
}

Status LoopbackPeer::Session::send(std::int32_t id, std::span<const std::uint8_t> body) {
    return connection_.write_packet(id, body, compression);
}

Status LoopbackPeer::Session::send_raw(std::span<const std::uint8_t> bytes) { return connection_.write_raw(bytes); }

LoopbackPeer::LoopbackPeer(Script script, std::chrono::milliseconds time_limit) : time_limit_(time_limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("loopback peer: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("loopback peer: bind");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, fd, script = std::move(script)]() mutable { run(fd, std::move(script)); });
}

LoopbackPeer::~LoopbackPeer() {
    if (thread_.joinable()) thread_.join();
}

void LoopbackPeer::run(int listen_fd, Script script) {
    auto done = [this](std::optional<Error> outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        finished_ = true;
    };
    pollfd p{listen_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(time_limit_.count()));
    } while (ready < 0 && errno == EINTR);
    int fd = ready > 0 ? ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listen_fd);
    if (fd < 0) return done(Error("loopback peer: no client connected in time"));

    timeval tv{};
    tv.tv_sec = static_cast<time_t>(time_limit_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(time_limit_.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    net::Connection connection(
        std::make_unique<RecordingTransport>(fd, time_limit_, [this](std::span<const std::uint8_t> b) {
            std::lock_guard lock(mutex_);
            wire_bytes_.insert(wire_bytes_.end(), b.begin(), b.end());
        }));
    Session session(connection, *this);
    auto outcome = script(session);
    connection.close();
    done(outcome ? std::nullopt : std::optional<Error>(outcome.error()));
}

Status LoopbackPeer::finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (outcome_) return std::unexpected(*outcome_);
    return {};
}

std::vector<net::Packet> LoopbackPeer::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

wire::Bytes LoopbackPeer::wire_bytes() const {
    std::lock_guard lock(mutex_);
    return wire_bytes_;
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("refusing port: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace quill::test
