#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/frame_splitter.hpp"
#include "wire/packet.hpp"

namespace quill::test {

// A loopback game server that answers status pings one connection after another, for as many
// as come: answering (after `delay`), staying silent, or sending bytes that are no frame.
class StatusServer {
public:
    enum class Mode { Answer, Silent, Garbage };

    explicit StatusServer(Mode mode, std::string status_json = {},
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : mode_(mode), json_(std::move(status_json)), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;
    ~StatusServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }

private:
    // Reads what arrives within `wait` (at least one byte, when `want` is set); false at end of stream.
    bool read_some(int fd, std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
        char buf[4096];
        return ::recv(fd, buf, sizeof buf, 0) > 0;
    }

    void send_frame(int fd, std::int32_t id, const wire::Bytes& body) {
        const auto bytes = net::encode_frame(id, body, net::Compression::off());
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void answer(int fd) {
        read_some(fd, std::chrono::milliseconds(500));  // handshake and status request
        std::this_thread::sleep_for(delay_);
        wire::PacketBuf body;
        body.write_string(json_);
        send_frame(fd, 0x00, body.take());
        read_some(fd, std::chrono::milliseconds(2000));  // the ping
        send_frame(fd, 0x01, wire::Bytes(8, 0));
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            ++connections_;
            switch (mode_) {
                case Mode::Answer: answer(client); break;
                case Mode::Silent:
                    // Holds the connection until the client gives up (or the server stops).
                    while (!stop_ && read_some(client, std::chrono::milliseconds(20))) {}
                    break;
                case Mode::Garbage: {
                    const std::string junk = "\xff\xff\xff\xff\xff garbage";
                    (void)!::send(client, junk.data(), junk.size(), MSG_NOSIGNAL);
                    break;
                }
            }
            // Until the client closes, briefly: it closes as soon as it has what it wanted.
            read_some(client, std::chrono::milliseconds(200));
            ::close(client);
        }
    }

    Mode mode_;
    std::string json_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<int> connections_ = 0;
    std::thread thread_;
};

}  // namespace quill::test
