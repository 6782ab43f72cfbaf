/*
 * Tests for the offline login client: the signed-hex server hash, and the client's full login
 * against a scripted loopback server. Each login test gives a LoopbackPeer a lambda that plays the
 * server side: it reads the handshake and login start, sends packets, then checks the raw bytes
 * the client answers with. login_offline runs the client, returns a report or an error, and logs
 * events to a RecordingObserver. The helpers build login success bodies and read frames byte for
 * byte.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/uuid.hpp"
#include "protocol/handshake.hpp"
#include "protocol/login.hpp"
#include "protocol/session.hpp"
#include "session_peer.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {
namespace {

using net::Compression;
using test::expect_packet;
using test::RecordingObserver;
using test::LoopbackPeer;
using test::send;
using test::Session;
using Bytes = std::vector<std::uint8_t>;

TEST(ServerHash, SignedHexOfTheDigest) {
    // SHA-1 of the name alone, the values every session server computes.
    EXPECT_EQ(server_hash("Notch", {}, {}), "4ed1f46bbe04bc756bcb17c0c7ce3e4632f06a48");
    // The top bit of this digest is set, so it is printed as a minus sign followed by the hex of
    // its two's-complement negation.
    EXPECT_EQ(server_hash("jeb_", {}, {}), "-7c9d5b0044c130109a5d7b5fb5c317c02b4e28c1");
    // This string has 39 digits, not 40, because leading zero nibbles are dropped.
    EXPECT_EQ(server_hash("simon", {}, {}), "88e16a1019277b15d58faf0541e11910eb756f6");
}

TEST(ServerHash, HashesIdThenSecretThenKey) {
    const Bytes secret = {1, 2, 3};
    const Bytes key = {4, 5};
    // The hashed input is the name's bytes, then the secret, then the key, with no separators, so
    // {'a','b',1,2,3,4,5}.
    EXPECT_EQ(server_hash("ab", secret, key), signed_digest_hex(platform::sha1(Bytes{'a', 'b', 1, 2, 3, 4, 5})));
    // Swapping secret and key changes the input, so order matters even though the total bytes are
    // the same.
    EXPECT_NE(server_hash("ab", secret, key), server_hash("ab", key, secret));
}

// signed_digest_hex reads the 20 bytes as a big-endian two's-complement number. It prints
// lowercase hex with no leading zeros and a minus sign when negative. For example, FF FF followed
// by zeros negates to 01 followed by eighteen zero bytes, which is why that case prints as "-1"
// and then 36 zeros.
TEST(ServerHash, DigestFormatting) {
    struct Case {
        const char* name;
        platform::Sha1Digest digest;
        const char* want;
    };
    // Builds a digest filled with `fill`, then overwrites its first bytes with `head`.
    auto with = [](std::initializer_list<std::uint8_t> head, std::uint8_t fill) {
        platform::Sha1Digest d;
        d.fill(fill);
        std::copy(head.begin(), head.end(), d.begin());
        return d;
    };
    const Case cases[] = {
        {"leading zero byte stripped", with({0x00, 0x0A}, 0x00), "a000000000000000000000000000000000000"},
        {"all zero", with({}, 0x00), "0"},
        {"all ones is minus one", with({}, 0xFF), "-1"},
        {"most negative", with({0x80}, 0x00), "-8000000000000000000000000000000000000000"},
        {"negative with borrow", with({0xFF, 0xFF, 0x00}, 0x00), "-1000000000000000000000000000000000000"},
        {"largest positive", with({0x7F}, 0xFF), "7fffffffffffffffffffffffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signed_digest_hex(c.digest), c.want);
    }
}

// The server end of a login: the handshake, then the login start.
void expect_login_start(Session& server, const std::string& name) {
    // Both the handshake and the login start use id 0x00, each in its own state, so two reads of
    // the same id are expected here.
    expect_packet(server, 0x00);
    auto start = expect_packet(server, 0x00);
    wire::PacketBuf want;
    want.write_string(name);
    want.write_uuid(platform::offline_uuid(name));
    EXPECT_EQ(start.body, want.bytes());
}

// When `properties` is empty, no count and no entries are written, so the body ends right after
// the name.
Bytes login_success(const std::string& uuid_text, const std::string& name, std::optional<std::int32_t> properties) {
    wire::PacketBuf body;
    body.write_uuid(*platform::Uuid::parse(uuid_text));
    body.write_string(name);
    if (properties) body.write_varint(*properties);
    // Each property is a name, a value, and a false flag meaning it has no signature.
    for (std::int32_t i = 0; i < properties.value_or(0); ++i) {
        body.write_string("textures");
        body.write_string("e30=");
        body.write_bool(false);  // unsigned
    }
    return body.take();
}

// Reads straight from the connection, bypassing packet decoding, so the test sees the exact frame
// bytes including any compression header.
Bytes read_raw(Session& server, std::size_t n) {
    Bytes out(n);
    auto read = server.connection().read_exact(out);
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    return out;
}

TEST(LoginOffline, CompressedLoginSuccessIsAcknowledgedCompressed) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c, "Steve");
        Bytes threshold = {0x80, 0x02};  // 256
        send(c, 0x03, threshold);
        // The server switches its own framing only after sending the threshold, so the threshold
        // packet goes out plain and login success goes out compressed.
        c.compression = Compression::on(256);
        send(c, 0x02, login_success("00112233-4455-6677-8899-aabbccddeeff", "Alex", std::nullopt));
        // The frame length is 2, then a zero byte, then id 0x03 with an empty body. The extra zero
        // byte is the only difference from the plain acknowledgement in the next test.
        EXPECT_EQ(read_raw(c, 3), (Bytes{0x02, 0x00, 0x03}));
        return {};
    });
    const std::uint16_t port = server.port();
    RecordingObserver observer;
    auto report = login_offline("127.0.0.1", port, "Steve", observer);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(observer.events, std::vector<std::string>{"compression 256"});
    // The server's identity is reported, not the one sent.
    EXPECT_EQ(report->uuid.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(report->name, "Alex");
    // No count was sent, and the client reports that as zero properties.
    EXPECT_EQ(report->property_count, 0);
    EXPECT_EQ(platform::json::pretty(to_json(*report)),
              "{\n  \"uuid\": \"00112233-4455-6677-8899-aabbccddeeff\",\n  \"name\": \"Alex\",\n"
              "  \"property_count\": 0\n}");
    ASSERT_TRUE(server.finish());
    // The first packet recorded by the server is the handshake. It must carry the dialled host,
    // the port, and the login next-state.
    EXPECT_EQ(server.packets().at(0).body, handshake_body("127.0.0.1", port, NEXT_STATE_LOGIN));
}

TEST(LoginOffline, PlainLoginSuccessIsAcknowledgedPlain) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c, "Steve");
        send(c, 0x02, login_success("00112233-4455-6677-8899-aabbccddeeff", "Steve", 2));
        EXPECT_EQ(read_raw(c, 2), (Bytes{0x01, 0x03}));
        return {};
    });
    const std::uint16_t port = server.port();
    RecordingObserver observer;
    auto report = login_offline("127.0.0.1", port, "Steve", observer);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->property_count, 2);
}

TEST(LoginOffline, SetCompressionWithoutThresholdKeepsPlainFrames) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c, "Steve");
        // With an empty threshold body, the observer logs -1 and both sides keep plain frames.
        send(c, 0x03, {});
        send(c, 0x02, login_success("00112233-4455-6677-8899-aabbccddeeff", "Steve", 0));
        EXPECT_EQ(read_raw(c, 2), (Bytes{0x01, 0x03}));
        return {};
    });
    const std::uint16_t port = server.port();
    RecordingObserver observer;
    auto report = login_offline("127.0.0.1", port, "Steve", observer);
    EXPECT_EQ(observer.events, std::vector<std::string>{"compression -1"});
    ASSERT_TRUE(report) << report.error().message();
}

TEST(LoginOffline, FailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::int32_t id;
        Bytes body;
        const char* want;
    };
    const Case cases[] = {
        {"disconnect with text that is not JSON",
         0x00,
         {0x08, '{', '"', 't', 'e', 'x', 't', '"', '}'},
         "disconnected: {\"text\"}"},
        {"disconnect without reason", 0x00, {}, "disconnected: "},
        {"online-mode server", 0x01, {0x00, 0x00, 0x00}, "unexpected login packet 0x01"},
        {"unknown packet", 0x1A, {}, "unexpected login packet 0x1a"},
        {"short uuid", 0x02, Bytes(15, 0x11), "login success uuid"},
        {"missing name", 0x02, Bytes(16, 0x11), "login success name"},
        {"name not UTF-8", 0x02,
         [] {
             // A length of 2 followed by 0xC3 0x28, which is invalid UTF-8 because 0x28 is not a
             // continuation byte.
             Bytes b(16, 0x11);
             b.insert(b.end(), {0x02, 0xC3, 0x28});
             return b;
         }(),
         "login success name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer is made for each case. It reads the two client packets, sends this case's
        // single packet, and returns.
        LoopbackPeer server([&](Session& conn) -> Status {
            expect_packet(conn, 0x00);
            expect_packet(conn, 0x00);
            send(conn, c.id, c.body);
            return {};
        });
        RecordingObserver observer;
        auto report = login_offline("127.0.0.1", server.port(), "Steve", observer);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), c.want);
    }
}

// The server closes without answering, so the client's read of the next frame runs out of bytes.
TEST(LoginOffline, ServerClosingEarlyIsAReadError) {
    LoopbackPeer server([&](Session& conn) -> Status {
        expect_packet(conn, 0x00);
        expect_packet(conn, 0x00);
        return {};
    });
    RecordingObserver observer;
    auto report = login_offline("127.0.0.1", server.port(), "Steve", observer);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace quill::protocol
