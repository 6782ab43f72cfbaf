#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "net/connection.hpp"
#include "net/listener.hpp"

namespace quill::protocol::test {

// A game server played by a script on its own thread: it listens on 127.0.0.1 (ephemeral port),
// accepts one client within a few seconds and hands the server end of the connection to the
// script. The destructor waits for the script, so a test cannot outlive its peer.
class ScriptedServer {
public:
    using Script = std::function<void(net::Connection&)>;

    explicit ScriptedServer(Script script) {
        auto listener = net::Listener::bind_loopback(0);
        if (!listener) {
            ADD_FAILURE() << "bind: " << listener.error().message();
            return;
        }
        port_ = listener->port();
        thread_ = std::thread([listener = std::move(*listener), script = std::move(script)]() mutable {
            auto connection = listener.accept(std::chrono::seconds(10));
            if (!connection) {
                ADD_FAILURE() << "accept: " << connection.error().message();
                return;
            }
            script(*connection);
        });
    }
    ~ScriptedServer() {
        if (thread_.joinable()) thread_.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Reads one packet or records a failure; the returned packet has id -1 on failure.
inline net::Packet expect_packet(net::Connection& connection, net::Compression compression, std::int32_t id) {
    auto packet = connection.read_packet(compression);
    if (!packet) {
        ADD_FAILURE() << "server read (want 0x" << std::hex << id << "): " << packet.error().message();
        return {-1, {}};
    }
    EXPECT_EQ(packet->id, id);
    return *packet;
}

inline void send(net::Connection& connection, std::int32_t id, std::span<const std::uint8_t> body,
                 net::Compression compression = net::Compression::off()) {
    auto sent = connection.write_packet(id, body, compression);
    EXPECT_TRUE(sent) << "server write: " << (sent ? "" : sent.error().message());
}

}  // namespace quill::protocol::test
