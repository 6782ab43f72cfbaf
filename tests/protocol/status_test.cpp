#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/connection.hpp"
#include "protocol/handshake.hpp"
#include "protocol/status.hpp"
#include "support/loopback_peer.hpp"

namespace quill::protocol {
namespace {

using net::Bytes;
using net::Packet;
using test::LoopbackPeer;

TEST(Handshake, BodyBytes) {
    const Bytes want = {0xFF, 0x05, 0x09, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x63, 0xDD, 0x01};
    EXPECT_EQ(handshake_body("127.0.0.1", 25565, NEXT_STATE_STATUS), want);
}

struct StatusCase {
    const char* name;
    const char* text;
    std::optional<Players> players;
    std::optional<Version> version;
};

TEST(ParseStatus, OptionalMembersAndDefaults) {
    const StatusCase cases[] = {
        {"empty object", "{}", std::nullopt, std::nullopt},
        {"null players", R"({"players": null})", std::nullopt, std::nullopt},
        {"only online", R"({"players": {"online": 3}})", Players{0, 3}, std::nullopt},
        {"empty version", R"({"version": {}})", std::nullopt, Version{"", 0}},
        {"unknown keys at every level",
         R"({"x": [1.5], "players": {"max": 20, "online": 1, "sample": []}, "version": {"name": "1.21.1", "protocol": 767, "y": 1}})",
         Players{20, 1}, Version{"1.21.1", 767}},
        {"32-bit extremes", R"({"players": {"max": 2147483647, "online": -2147483648}})",
         Players{2147483647, -2147483648}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_status(c.text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->players, c.players);
        EXPECT_EQ(got->version, c.version);
        EXPECT_TRUE(got->description.is_null());
        EXPECT_FALSE(got->favicon);
        EXPECT_FALSE(got->enforces_secure_chat);
    }
}

TEST(ParseStatus, KeepsDescriptionFaviconAndSecureChat) {
    auto got = parse_status(
        R"({"description": {"text": "A ", "extra": [{"text": "server"}]}, "favicon": "data:image/png;base64,AA==", "enforces_secure_chat": true})");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->description["extra"][0]["text"], "server");
    EXPECT_EQ(got->favicon, "data:image/png;base64,AA==");
    EXPECT_EQ(got->enforces_secure_chat, true);
}

TEST(ParseStatus, UnreadableDocuments) {
    const char* cases[] = {
        R"({"players": {"max": 2147483648}})",
        R"({"players": {"max": 1.0}})",
        R"({"players": {"max": 1e2}})",
        R"({"version": {"protocol": 767, "protocol": 767}})",
        R"({"favicon": 5})",
        R"({"players": []})",
        R"({"enforces_secure_chat": "yes"})",
        R"({} {})",
        R"([])",
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto got = parse_status(text);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message().starts_with("Failed to read JSON: ")) << got.error().message();
    }
}

Bytes string_body(std::string_view text) {
    wire::PacketBuf buf;
    buf.write_string(text);
    return buf.take();
}

const std::string STATUS_JSON =
    R"({"version": {"name": "1.21.1", "protocol": 767}, "players": {"max": 20, "online": 2}, "description": "hi"})";

TEST(StatusPing, SendsTheExactExchangeAndReadsTheStatus) {
    LoopbackPeer peer([](LoopbackPeer::Session& s) -> Status {
        for (int i = 0; i < 2; ++i) {
            if (auto p = s.read(); !p) return std::unexpected(p.error());
        }
        if (auto ok = s.send(0x00, string_body(STATUS_JSON)); !ok) return ok;
        if (auto p = s.read(); !p) return std::unexpected(p.error());
        // A pong that does not echo the payload is still a pong.
        return s.send(0x01, Bytes(8, 0));
    });
    auto got = status_ping("127.0.0.1", peer.port());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(peer.finish());
    EXPECT_EQ(got->status.players, (Players{20, 2}));
    EXPECT_EQ(got->status.version, (Version{"1.21.1", 767}));
    EXPECT_EQ(got->status.description, "hi");
    EXPECT_LT(got->latency_ms, 10000u);

    Bytes handshake = {0x10,
                       0x00,
                       0xFF,
                       0x05,
                       0x09,
                       '1',
                       '2',
                       '7',
                       '.',
                       '0',
                       '.',
                       '0',
                       '.',
                       '1',
                       static_cast<std::uint8_t>(peer.port() >> 8),
                       static_cast<std::uint8_t>(peer.port()),
                       0x01};
    Bytes want = handshake;
    for (std::uint8_t b : {0x01, 0x00, 0x09, 0x01, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}) want.push_back(b);
    EXPECT_EQ(peer.wire_bytes(), want);
}

struct FailureCase {
    const char* name;
    Packet status_reply;
    std::optional<Packet> pong;
    std::string error;
    std::string cause;
};

TEST(StatusPing, ServerMisbehaviour) {
    const FailureCase cases[] = {
        {"status id 5", {5, string_body("{}")}, std::nullopt, "expected status response 0x00, got 0x05", ""},
        {"status id 0x1a", {0x1A, {}}, std::nullopt, "expected status response 0x00, got 0x1a", ""},
        {"status id -1", {-1, {}}, std::nullopt, "expected status response 0x00, got 0xffffffff", ""},
        {"no string", {0x00, {0x05, 'a'}}, std::nullopt, "status json string", "need 5 bytes at offset 1, 1 left"},
        {"invalid utf-8", {0x00, {0x02, 0xC3, 0x28}}, std::nullopt, "status json string", "invalid utf-8 at offset 1"},
        {"bad json",
         {0x00, string_body(R"({"players": {"max": 1.5}})")},
         std::nullopt,
         "status json",
         "Failed to read JSON: players.max: expected an integer, found a fraction"},
        {"wrong pong id", {0x00, string_body("{}")}, Packet{0x00, {}}, "expected pong 0x01, got 0x00", ""},
        {"closed instead of pong", {0x00, string_body("{}")}, std::nullopt, "failed to fill whole buffer", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer([&c](LoopbackPeer::Session& s) -> Status {
            for (int i = 0; i < 2; ++i) {
                if (auto p = s.read(); !p) return std::unexpected(p.error());
            }
            if (auto ok = s.send(c.status_reply.id, c.status_reply.body); !ok) return ok;
            if (!c.pong) {
                // Drain what the client still sends, so closing is a clean end of stream, not a reset.
                (void)s.read();
                return {};
            }
            if (auto p = s.read(); !p) return std::unexpected(p.error());
            return s.send(c.pong->id, c.pong->body);
        });
        auto got = status_ping("127.0.0.1", peer.port());
        EXPECT_TRUE(peer.finish());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        // A peer that answers out of turn sent malformed data; one that left closed the stream.
        if (c.error.starts_with("expected")) {
            EXPECT_TRUE(got.error().is(ErrorKind::Malformed));
        }
        if (c.error == "failed to fill whole buffer") {
            EXPECT_TRUE(got.error().is(ErrorKind::Closed));
        }
        if (c.cause.empty()) {
            EXPECT_EQ(got.error().cause(), nullptr);
        } else {
            ASSERT_NE(got.error().cause(), nullptr);
            EXPECT_EQ(got.error().cause()->message(), c.cause);
        }
    }
}

}  // namespace
}  // namespace quill::protocol
