#pragma once

#include <cstdint>
#include <span>

#include <gtest/gtest.h>

#include "net/connection.hpp"
#include "support/loopback_peer.hpp"

namespace quill::protocol::test {

using quill::test::LoopbackPeer;
using Session = LoopbackPeer::Session;

// Reads one packet from the client under the session's compression and checks its id; a failed
// read is recorded and yields id -1.
inline net::Packet expect_packet(Session& session, std::int32_t id) {
    auto packet = session.read();
    if (!packet) {
        ADD_FAILURE() << "server read (want 0x" << std::hex << id << "): " << packet.error().message();
        return {-1, {}};
    }
    EXPECT_EQ(packet->id, id);
    return *packet;
}

inline void send(Session& session, std::int32_t id, std::span<const std::uint8_t> body) {
    auto sent = session.send(id, body);
    EXPECT_TRUE(sent) << "server write: " << (sent ? "" : sent.error().message());
}

}  // namespace quill::protocol::test
