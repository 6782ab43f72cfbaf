#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "net/connection.hpp"
#include "platform/error.hpp"

namespace quill::test {

// A scripted game server on 127.0.0.1 (ephemeral port) for exactly one client connection.
// It accepts within the time limit, runs the script on its own thread, records what the client
// sent, and closes the connection when the script returns. Its socket reads give up after the
// time limit, so a silent client cannot hang a test.
class LoopbackPeer {
public:
    class Session {
    public:
        net::Connection& connection() { return connection_; }
        // The compression `read` and `send` use; scripts switch it as the server would.
        net::Compression compression = net::Compression::off();

        // Reads one packet from the client and records it.
        Result<net::Packet> read();
        Status send(std::int32_t id, std::span<const std::uint8_t> body);
        // Exact bytes as written out in a test (still encrypted once encryption is on).
        Status send_raw(std::span<const std::uint8_t> bytes);
        Status enable_encryption(std::span<const std::uint8_t> secret) { return connection_.enable_encryption(secret); }

    private:
        friend class LoopbackPeer;
        Session(net::Connection& connection, LoopbackPeer& peer) : connection_(connection), peer_(peer) {}
        net::Connection& connection_;
        LoopbackPeer& peer_;
    };

    using Script = std::function<Status(Session&)>;

    explicit LoopbackPeer(Script script, std::chrono::milliseconds time_limit = std::chrono::seconds(10));
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits for the script to end; its outcome (an accept time-out counts as a failure).
    Status finish();
    // What the client sent: the packets the script read, and every byte as it crossed the wire.
    std::vector<net::Packet> packets() const;
    wire::Bytes wire_bytes() const;

private:
    friend class Session;
    void run(int listen_fd, Script script);

    std::uint16_t port_ = 0;
    std::chrono::milliseconds time_limit_;
    mutable std::mutex mutex_;
    std::vector<net::Packet> packets_;
    wire::Bytes wire_bytes_;
    std::optional<Error> outcome_;
    bool finished_ = false;
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, so nobody else takes it, but not listening.
class RefusingPort {
public:
    RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quill::test
