#pragma once

#include <cstdint>
#include <span>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "net/connection.hpp"
#include "protocol/session.hpp"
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

// Writes down what a session reports, one line per event.
class RecordingObserver : public SessionObserver {
public:
    std::vector<std::string> events;
    std::vector<std::string> joins;
    Status join_result;

    void on_compression(std::int32_t threshold) override { events.push_back(fmt::format("compression {}", threshold)); }
    Status on_join_needed(std::string_view server_hash) override {
        joins.emplace_back(server_hash);
        return join_result;
    }
    void on_column(const world::ChunkColumn& column, std::uint64_t non_air) override {
        events.push_back(
            fmt::format("column {},{} sections={} non_air={}", column.x, column.z, column.sections.size(), non_air));
    }
    void on_column_error(const Error& error) override { events.push_back("column error: " + error.message()); }
    void on_disconnect(std::string_view reason) override { events.push_back(fmt::format("disconnect: {}", reason)); }
};

}  // namespace quill::protocol::test
