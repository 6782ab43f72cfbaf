/*
 * End-to-end tests of login_play and of the steppable Session against a scripted LoopbackPeer
 * server. Each server script reads the client's packets with expect_packet and answers with send,
 * in the order the client must follow: handshake and login start, then optional compression and
 * encryption, login success, configuration, then play. After the client finishes, the tests check
 * the report, the RecordingObserver's events and, for the encrypted run, the raw bytes the peer
 * saw on the wire. Other cases pin the message naming each failure: kicks in each state, oversized
 * reasons, timeouts and a trickling frame. The SteppedPlay fixture drives play_some from a loop
 * and checks that no step waits on the server.
 */
#include <array>
#include <atomic>
#include <functional>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "net/cipher.hpp"
#include "net/socket.hpp"
#include "platform/rsa.hpp"
#include "platform/uuid.hpp"
#include "protocol/configuration_packets.hpp"
#include "protocol/handshake.hpp"
#include "protocol/login.hpp"
#include "protocol/play_packets.hpp"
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

struct Player {
    std::string name;
    platform::Uuid uuid;
};
// A signed-in player: the login start carries the account's UUID, not one made from the name.
const Player STEVE{"Steve", *platform::Uuid::parse("0123456789abcdef0123456789abcdef")};

// Every script starts here: the handshake's last byte must be the login next state, and the login
// start body must be exactly the name string followed by the fixed UUID.
void expect_login_start(Session& server) {
    auto handshake = expect_packet(server, 0x00);
    EXPECT_EQ(handshake.body.back(), NEXT_STATE_LOGIN);
    auto start = expect_packet(server, 0x00);
    wire::PacketBuf want;
    want.write_string("Steve");
    want.write_uuid(STEVE.uuid);
    EXPECT_EQ(start.body, want.bytes());
}

// Builds the body as the server sends it: server id string, then the public key and verify token,
// each written by write_byte_array.
Bytes encryption_request(std::string_view server_id, const Bytes& key, const Bytes& token) {
    wire::PacketBuf body;
    body.write_string(server_id);
    body.write_byte_array(key);
    body.write_byte_array(token);
    return body.take();
}

// What the server learns from an encryption response.
struct Answer {
    Bytes secret;
    Bytes token;
};

// Unseals both fields with the server's private key; on a malformed packet or failed decryption it
// records a test failure and returns empty vectors, so later checks fail rather than crash.
Answer read_encryption_response(Session& server, const platform::RsaKeyPair& key) {
    auto response = expect_packet(server, 0x01);
    wire::PacketReader reader(response.body);
    // The label is only used for error text.
    auto sealed_secret = reader.read_byte_array("field");
    auto sealed_token = reader.read_byte_array("field");
    if (!sealed_secret || !sealed_token) {
        ADD_FAILURE() << "malformed encryption response";
        return {};
    }
    auto secret = key.decrypt_pkcs1(*sealed_secret);
    auto token = key.decrypt_pkcs1(*sealed_token);
    EXPECT_TRUE(secret && token);
    if (!secret || !token) return {};
    return {*secret, *token};
}

// One section whose 4096 blocks are all id 1: 3072 triangles.
Bytes solid_chunk(std::int32_t x, std::int32_t z) {
    wire::PacketBuf section;
    // The section's block count.
    section.write_u16(4096);
    for (std::uint8_t b : {0x00, 0x01, 0x00}) section.write_u8(b);  // block states: single value 1
    for (std::uint8_t b : {0x00, 0x00, 0x00}) section.write_u8(b);  // biomes: single value 0
    wire::PacketBuf body;
    body.write_i32(x);
    body.write_i32(z);
    body.write_u8(0x0A);  // heightmaps: an empty compound
    body.write_u8(0x00);
    // The whole section goes in as one byte array, so the decoder sees its exact length.
    body.write_byte_array(section.bytes());
    for (int i = 0; i < 7; ++i) body.write_varint(0);  // block entities and light data
    return body.take();
}

// The login (play) fields in wire order; the report later reads back the entity id 7, hardcore
// true and the hashed seed written here.
Bytes play_login_body() {
    wire::PacketBuf body;
    body.write_i32(7);
    body.write_bool(true);
    body.write_varint(1);
    body.write_string("minecraft:overworld");
    body.write_varint(20);
    body.write_varint(10);
    body.write_varint(8);
    body.write_bool(false);
    body.write_bool(true);
    body.write_bool(false);
    body.write_varint(0);
    body.write_string("minecraft:overworld");
    body.write_i64(0x0123456789ABCDEF);
    body.write_u8(1);
    body.write_u8(0xFF);
    body.write_bool(false);
    body.write_bool(true);
    body.write_bool(false);
    body.write_varint(0);
    body.write_bool(true);
    return body.take();
}

// The client-information body the client must send; compared byte for byte.
const Bytes CLIENT_INFORMATION = {0x05, 0x7A, 0x68, 0x5F, 0x43, 0x4E, 0x06, 0x00, 0x01, 0xFF, 0x01, 0x00, 0x01};

// UUID, the name, then a zero VarInt; the same body is reused by every script.
Bytes login_success() {
    wire::PacketBuf body;
    body.write_uuid(STEVE.uuid);
    body.write_string("Steve");
    body.write_varint(0);
    return body.take();
}

// Login success and the shortest configuration, as the server runs them.
void finish_login_and_configuration(Session& server) {
    send(server, 0x02, login_success());
    // The client acknowledges login success with 0x03 before it sends its client information.
    expect_packet(server, 0x03);
    auto info = expect_packet(server, 0x00);
    EXPECT_EQ(info.body, CLIENT_INFORMATION);
    // Finish configuration: the client must answer with an empty 0x03 of its own.
    send(server, 0x03, {});
    EXPECT_TRUE(expect_packet(server, 0x03).body.empty());
}

// After the report the client leaves in order: the server reads the end of the stream, not a
// reset, and no further packet.
void expect_orderly_close(Session& server) {
    auto more = server.read();
    ASSERT_FALSE(more) << "client sent packet 0x" << std::hex << more->id;
    // The read must fail with the end-of-stream message; any other error, such as a reset, fails
    // this check.
    EXPECT_EQ(more.error().message(), "failed to fill whole buffer");
}

TEST(LoginPlay, EncryptedCompressedSessionEndToEnd) {
    // A fresh 1024-bit key per test; generation can fail, so it is checked first.
    auto key = platform::RsaKeyPair::generate(1024);
    ASSERT_TRUE(key) << key.error().message();
    const Bytes token = {0xDE, 0xAD, 0xBE, 0xEF};
    std::string expected_hash;
    Bytes secret;
    // The script fills these by reference; the test reads them only after server.finish(), once
    // the script has returned.
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        send(c, 0x01, encryption_request("quill-test", key->public_key_der(), token));
        Answer answer = read_encryption_response(c, *key);
        EXPECT_EQ(answer.secret.size(), 16u);
        EXPECT_EQ(answer.token, token);
        secret = answer.secret;
        // The hash the client must compute from the same three inputs; the report and the
        // observer's one join call must both equal it.
        expected_hash = server_hash("quill-test", answer.secret, key->public_key_der());
        // Encryption starts right after the response is read, so the handshake, login start and
        // response stay in the clear.
        if (auto on = c.enable_encryption(answer.secret); !on) return on;
        Bytes threshold = {0x40};
        // Threshold 64 as a one-byte VarInt; the peer then switches its own framing so later
        // frames use the compressed layout both ways.
        send(c, 0x03, threshold);
        c.compression = Compression::on(64);
        send(c, 0x02, login_success());
        expect_packet(c, 0x03);

        auto info = expect_packet(c, 0x00);
        EXPECT_EQ(info.body, CLIENT_INFORMATION);
        send(c, 0x0E, Bytes{0x00});  // its body is not read
        // The expected answer: a count of 1, then three length-prefixed strings.
        Bytes known_packs = {0x01, 0x09};
        // The literal is split after each \x04 because a hex escape would otherwise swallow the
        // following hex digits, such as the c of core.
        for (char ch : std::string("minecraft\x04"
                                   "core\x04"
                                   "1.21"))
            known_packs.push_back(static_cast<std::uint8_t>(ch));
        EXPECT_EQ(expect_packet(c, 0x07).body, known_packs);
        const Bytes keep_alive = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39};
        send(c, 0x04, keep_alive);
        // Keep-alive and ping must be echoed with the same body during configuration.
        EXPECT_EQ(expect_packet(c, 0x04).body, keep_alive);
        const Bytes ping = {0x00, 0x00, 0x00, 0x07};
        send(c, 0x05, ping);
        EXPECT_EQ(expect_packet(c, 0x05).body, ping);
        // Registry data: an id, three entries, the second with an NBT compound {a: 1b}, the third
        // with a name long enough for the frame to be compressed.
        Bytes registry = {0x0D};
        for (char ch : std::string("minecraft:dim")) registry.push_back(static_cast<std::uint8_t>(ch));
        registry.insert(registry.end(),
                        {0x03, 0x01, 'x', 0x00, 0x01, 'y', 0x01, 0x0A, 0x01, 0x00, 0x01, 'a', 0x05, 0x00});
        // The third entry's name length as a VarInt: 0xE8 & 0x7F = 104, plus 0x07·128 = 896, gives
        // 1000, matching the 1000 'z' bytes that follow.
        registry.insert(registry.end(), {0xE8, 0x07});
        registry.resize(registry.size() + 1000, 'z');
        registry.push_back(0x00);
        // Three registry packets here and a fourth below make registry_packets 4.
        for (int i = 0; i < 3; ++i) send(c, 0x07, registry);
        send(c, 0x01, Bytes{0x01, 0x02});  // unknown ids are dropped unanswered
        // A second known-packs request must get the same answer again.
        send(c, 0x0E, Bytes{0x00});
        EXPECT_EQ(expect_packet(c, 0x07).body, known_packs);
        send(c, 0x07, registry);
        send(c, 0x03, {});
        EXPECT_TRUE(expect_packet(c, 0x03).body.empty());

        send(c, 0x2B, play_login_body());
        send(c, 0x26, Bytes(8, 0x01));
        // In play, keep-alive 0x26 is answered as 0x18 with the same eight bytes.
        EXPECT_EQ(expect_packet(c, 0x18).body, Bytes(8, 0x01));
        // Seven bytes cannot hold both i32 coordinates and eight hold nothing after them; these
        // give the events "chunk z" and "heightmaps" without ending the session.
        send(c, 0x27, Bytes(7, 0x00));
        send(c, 0x27, Bytes(8, 0x00));
        send(c, 0x27, solid_chunk(3, -2));
        expect_orderly_close(c);
        return {};
    });

    RecordingObserver observer;
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(server.finish());
    // Column errors are reported to the observer in arrival order and the valid column still loads
    // after them.
    EXPECT_EQ(observer.events,
              (std::vector<std::string>{"compression 64", "column error: chunk z", "column error: heightmaps",
                                        "column 3,-2 sections=1 non_air=4096"}));
    EXPECT_EQ(report->server_id, "quill-test");
    EXPECT_EQ(report->server_id_hash, expected_hash);
    EXPECT_EQ(observer.joins, std::vector<std::string>{expected_hash});
    EXPECT_EQ(report->registry_packets, 4u);
    EXPECT_EQ(report->chunks_loaded, 1u);
    EXPECT_EQ(report->non_air_blocks, 4096u);
    EXPECT_EQ(report->login.entity_id, 7);
    EXPECT_TRUE(report->login.hardcore);
    EXPECT_EQ(report->login.hashed_seed, 0x0123456789ABCDEF);

    // Everything the client wrote after its encryption response crossed the wire as AES/CFB8
    // under the secret it sealed, not in the clear.
    auto packets = server.packets();
    // The first three packets are the handshake, login start and encryption response, all sent
    // before encryption.
    ASSERT_GT(packets.size(), 3u);
    std::size_t plain_length = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Frames are re-encoded here, which relies on encode_frame giving the same bytes the
        // client produced.
        plain_length += net::encode_frame(packets[i].id, packets[i].body, Compression::off()).size();
    }
    Bytes cleartext;
    for (std::size_t i = 3; i < packets.size(); ++i) {
        auto frame = net::encode_frame(packets[i].id, packets[i].body, Compression::on(64));
        cleartext.insert(cleartext.end(), frame.begin(), frame.end());
    }
    Bytes wire = server.wire_bytes();
    // CFB8 keeps the length, so the wire must be exactly the plain prefix plus the length of the
    // re-framed cleartext.
    ASSERT_EQ(wire.size(), plain_length + cleartext.size());
    Bytes sent(wire.begin() + static_cast<std::ptrdiff_t>(plain_length), wire.end());
    // Same bytes here would mean the client never encrypted.
    EXPECT_NE(sent, cleartext);
    auto cipher = net::Cfb8::create(secret, net::Cfb8::Direction::Decrypt);
    ASSERT_TRUE(cipher);
    // Decrypting with the secret the client sealed must give back the cleartext exactly.
    cipher->apply(sent);
    EXPECT_EQ(sent, cleartext);
}

TEST(LoginPlay, SecondEncryptionRequestKeepsTheCipher) {
    auto key = platform::RsaKeyPair::generate(1024);
    ASSERT_TRUE(key) << key.error().message();
    std::string second_hash;
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        // A negative threshold: the compressed frame layout, nothing actually compressed.
        send(c, 0x03, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
        c.compression = Compression::on(-1);
        send(c, 0x01, encryption_request("first", key->public_key_der(), {1}));
        Answer first = read_encryption_response(c, *key);
        if (auto on = c.enable_encryption(first.secret); !on) return on;
        // The second request comes while the first cipher is on, so it and the client's second
        // response cross the wire encrypted.
        send(c, 0x01, encryption_request("second", key->public_key_der(), {2}));
        Answer second = read_encryption_response(c, *key);
        EXPECT_EQ(second.token, Bytes{2});
        // Each response seals a new secret rather than reusing the first.
        EXPECT_NE(second.secret, first.secret);  // a fresh secret per request
        second_hash = server_hash("second", second.secret, key->public_key_der());
        finish_login_and_configuration(c);
        send(c, 0x2B, play_login_body());
        send(c, 0x27, solid_chunk(0, 0));
        expect_orderly_close(c);
        return {};
    });
    RecordingObserver observer;
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(server.finish());
    // The report keeps the last request's server id and hash.
    EXPECT_EQ(report->server_id, "second");
    EXPECT_EQ(report->server_id_hash, second_hash);
}

TEST(LoginPlay, ChunkBeforeLoginPlayIsCountedAndPlainSessionReportsNoServerId) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        // A chunk before login (play) is still decoded and counted.
        send(c, 0x27, solid_chunk(1, 1));
        send(c, 0x2B, play_login_body());
        expect_orderly_close(c);
        return {};
    });
    RecordingObserver observer;
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
    EXPECT_EQ(observer.events, std::vector<std::string>{"column 1,1 sections=1 non_air=4096"});
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->chunks_loaded, 1u);
    EXPECT_EQ(report->registry_packets, 0u);
    // No encryption request was sent, so both fields stay empty.
    EXPECT_EQ(report->server_id, "");
    EXPECT_EQ(report->server_id_hash, "");
}

TEST(LoginPlay, FailedJoinEndsTheLoginBeforeTheResponse) {
    auto key = platform::RsaKeyPair::generate(1024);
    ASSERT_TRUE(key) << key.error().message();
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        // An empty server id; the join call fails, so the client must close instead of sending its
        // response.
        send(c, 0x01, encryption_request("", key->public_key_der(), {1, 2}));
        // The client hangs up instead of answering.
        auto response = c.read();
        EXPECT_FALSE(response);
        return {};
    });
    RecordingObserver observer;
    // The observer's join call returns this failure, and login_play must pass its message through
    // unchanged.
    observer.join_result = fail("join refused");
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "join refused");
}

TEST(LoginPlay, FailuresNameTheirCause) {
    struct Step {
        std::int32_t id;
        Bytes body;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;          // after the login start, all plain
        std::optional<std::string> want;  // nullopt: the crypto library's own message
    };
    const Step success{0x02, login_success()};
    const Step finish{0x03, {}};
    // Bodies are cut at each field: "pubkey short" declares five key bytes but sends two, "token
    // short" declares four token bytes but sends one, and "login (play) unreadable" gives two
    // bytes where the i32 entity id needs four; a key the crypto library cannot parse only needs a
    // non-empty message.
    const Case cases[] = {
        {"login disconnect", {{0x00, {0x02, '{', '}'}}}, "disconnected: "},
        {"unexpected login packet", {{0x04, {}}}, "unexpected login packet 0x04"},
        {"server id", {{0x01, {}}}, "server id"},
        {"pubkey len", {{0x01, {0x00}}}, "pubkey len"},
        {"pubkey negative", {{0x01, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}}, "pubkey"},
        {"pubkey short", {{0x01, {0x00, 0x05, 0x30, 0x01}}}, "pubkey"},
        {"token len", {{0x01, {0x00, 0x01, 0x30}}}, "token len"},
        {"token short", {{0x01, {0x00, 0x01, 0x30, 0x04, 0x01}}}, "token"},
        {"public key not DER", {{0x01, {0x00, 0x02, 0x30, 0x00, 0x01, 0x01}}}, std::nullopt},
        {"configuration disconnect as a string tag",
         {success, {0x02, {0x08, 0x00, 0x03, 'b', 'y', 'e'}}},
         "disconnected: bye"},
        {"configuration disconnect cut short", {success, {0x02, {0x08, 0x00, 0x03, 'b'}}}, "disconnect reason"},
        {"login success without uuid", {{0x02, {}}}, "login success uuid"},
        {"login (play) unreadable", {success, finish, {0x2B, {0x00, 0x00}}}, "entity id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server([&](Session& conn) -> Status {
            expect_login_start(conn);
            for (const auto& step : c.steps) send(conn, step.id, step.body);
            // Drain whatever the client answers until it hangs up.
            while (conn.read()) {}
            return {};
        });
        RecordingObserver observer;
        auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
        ASSERT_FALSE(report);
        if (c.want) {
            EXPECT_EQ(report.error().message(), *c.want);
        } else {
            EXPECT_FALSE(report.error().message().empty());
        }
    }
}

TEST(LoginPlay, SilentServerTimesOut) {
    LoopbackPeer server(
        [&](Session& c) -> Status {
            expect_login_start(c);
            finish_login_and_configuration(c);
            send(c, 0x2B, play_login_body());
            // No chunk follows; wait for the client to give up.
            c.read();
            return {};
        },
        std::chrono::seconds(40));
    RecordingObserver observer;
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
    ASSERT_FALSE(report);
    // The client's own timeout ends the session with this message while the server stays silent.
    EXPECT_EQ(report.error().message(), "timed out after 15 s");
}

TEST(LoginPlay, StaysForColumnsAnsweringWhatTheGameClientAnswers) {
    const Bytes keep_alive = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const Bytes ping = {0x00, 0x00, 0x00, 0x09};
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        send(c, 0x2B, play_login_body());
        // Synchronize player position: x, y, z, yaw, pitch, flags, teleport id 7.
        Bytes position(8 * 3 + 4 * 2 + 1, 0x00);
        position.push_back(0x07);
        send(c, 0x40, position);
        // The client must confirm the teleport with the same id in 0x00.
        EXPECT_EQ(expect_packet(c, 0x00).body, Bytes{0x07});
        for (int batch = 0; batch < 2; ++batch) {
            // 0x0D starts a chunk batch and 0x0C ends it with a size of 2; the client answers each
            // batch with 0x08 carrying a rate float between 0.01 and 64.
            send(c, 0x0D, {});
            send(c, 0x27, solid_chunk(batch, 0));
            send(c, 0x27, solid_chunk(batch, 1));
            send(c, 0x0C, Bytes{0x02});
            auto received = expect_packet(c, 0x08);
            EXPECT_EQ(received.body.size(), 4u);
            auto rate = wire::PacketReader(received.body).read_f32("field");
            EXPECT_TRUE(rate && *rate >= 0.01f && *rate <= 64.0f);
            if (batch == 0) {
                send(c, 0x26, keep_alive);
                EXPECT_EQ(expect_packet(c, 0x18).body, keep_alive);
                send(c, 0x35, ping);
                // Ping 0x35 is answered with the same body in 0x27.
                EXPECT_EQ(expect_packet(c, 0x27).body, ping);
            }
        }
        expect_orderly_close(c);
        return {};
    });
    RecordingObserver observer;
    // Three columns: the third arrives inside the second batch, which is still read to its end
    // and acknowledged; its fourth column is not decoded.
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer, StayRule{.columns = 3});
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(server.finish());
    // Three of the four columns sent count; the client stops decoding once the stay rule's column
    // count is met.
    EXPECT_EQ(report->chunks_loaded, 3u);
    EXPECT_EQ(report->non_air_blocks, 3u * 4096u);
    EXPECT_EQ(observer.events.size(), 3u);
}

TEST(LoginPlay, StaysForADurationAndAnswersKeepAlivesMeanwhile) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        send(c, 0x2B, play_login_body());
        send(c, 0x27, solid_chunk(0, 0));
        // The keep-alive arrives after the first column, while the client is still waiting out its
        // 400 ms stay, so it must keep reading and answering.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(c, 0x26, Bytes(8, 0x05));
        EXPECT_EQ(expect_packet(c, 0x18).body, Bytes(8, 0x05));
        expect_orderly_close(c);
        return {};
    });
    RecordingObserver observer;
    const auto start = std::chrono::steady_clock::now();
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer,
                             StayRule{.columns = 1, .duration = std::chrono::milliseconds(400)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(server.finish());
    EXPECT_GE(took, std::chrono::milliseconds(400));
    // The stay ends near the duration and not at some longer timeout.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(report->chunks_loaded, 1u);
}

// Network NBT written out: tag type, u16 name length, name, payload.
Bytes nbt_string(std::string_view name, std::string_view value) {
    // 0x08 is the string tag; names and values go out with a one-byte length and a zero high byte,
    // so only short texts are passed.
    Bytes out = {0x08, 0x00, static_cast<std::uint8_t>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), {0x00, static_cast<std::uint8_t>(value.size())});
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes nbt_compound_list(std::string_view name, const std::vector<Bytes>& compounds) {
    // List tag 0x09, then element type 0x0A, then a four-byte count with only its low byte set.
    Bytes out = {0x09, 0x00, static_cast<std::uint8_t>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), {0x0A, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(compounds.size())});
    for (const auto& c : compounds) {
        out.insert(out.end(), c.begin(), c.end());
        // Each element is written without its own tag type or name, closed by the end tag.
        out.push_back(0x00);  // end of that compound
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LoginPlay, KicksInEveryStateEndWithTheirPlainReason) {
    // A JSON text with nested extra, a translate key and with arguments; the expected line prints
    // the translate key as it is and its arguments after it.
    const std::string json = R"j({"text":"Banned: ","extra":[{"text":"cheating","extra":[" (appeal at ",)j"
                             R"j({"translate":"site.url","with":["example.org",{"text":"/ban"}]},")"]}]})j";
    wire::PacketBuf login_body;
    login_body.write_string(json);
    const Bytes login_reason = login_body.take();
    // {text: "Server ", extra: [{translate: "restart.in", with: [{text: "5"}, {"": "min"}]}]}
    const Bytes configuration_reason =
        concat({{0x0A},
                nbt_string("text", "Server "),
                nbt_compound_list(
                    "extra", {concat({nbt_string("translate", "restart.in"),
                                      nbt_compound_list("with", {nbt_string("text", "5"), nbt_string("", "min")})})}),
                {0x00}});
    // {translate: "multiplayer.disconnect.kicked", extra: [{text: "\n\x1b[31mbye"}]}
    const Bytes play_reason = concat({{0x0A},
                                      nbt_string("translate", "multiplayer.disconnect.kicked"),
                                      nbt_compound_list("extra", {nbt_string("text", "\n\x1b[31mbye")}),
                                      {0x00}});
    struct Case {
        const char* name;
        int state;  // 0 login, 1 configuration, 2 play
        Bytes body;
        const char* want;
    };
    // In play the expected text escapes the newline and escape characters as \x0a and \x1b.
    const Case cases[] = {
        {"login, JSON", 0, login_reason, "disconnected: Banned: cheating (appeal at site.url example.org /ban)"},
        {"configuration, NBT", 1, configuration_reason, "disconnected: Server restart.in 5 min"},
        {"play, NBT with control characters", 2, play_reason,
         "disconnected: multiplayer.disconnect.kicked\\x0a\\x1b[31mbye"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server([&](Session& conn) -> Status {
            expect_login_start(conn);
            // Login kicks use 0x00, configuration disconnects 0x02 and play disconnects 0x1D; the
            // script returns right after each kick.
            if (c.state == 0) {
                send(conn, 0x00, c.body);
                return {};
            }
            send(conn, 0x02, login_success());
            expect_packet(conn, 0x03);
            expect_packet(conn, 0x00);
            if (c.state == 1) {
                send(conn, 0x02, c.body);
                return {};
            }
            send(conn, 0x03, {});
            expect_packet(conn, 0x03);
            send(conn, 0x2B, play_login_body());
            send(conn, 0x1D, c.body);
            return {};
        });
        RecordingObserver observer;
        auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), c.want);
        // Adding 14 skips the 14-character "disconnected: " prefix, so the observer must get the
        // same reason after "disconnect: ".
        EXPECT_EQ(observer.events.back(), std::string("disconnect: ") + (c.want + 14));
    }
}

// Kicks whose reasons are as long as a frame allows, in login (a JSON text) and configuration
// (an NBT list of the longest strings NBT holds).
TEST(LoginPlay, KickReasonsLongerThanTheProtocolAllowsAreRefusedByName) {
    const std::size_t reason_bytes = 8388600;
    wire::PacketBuf json;
    // 8388600 bytes need a four-byte VarInt length, which is why the error points at offset 4.
    json.write_string(std::string(reason_bytes, 'x'));
    const Bytes login_reason = json.take();
    // Strings of the full 65535 bytes with their 2-byte lengths: (8388600 - 6) / 65537 = 127 of
    // them.
    const std::size_t strings = (reason_bytes - 6) / (2 + 0xFFFF);
    // A list of strings with no root name: list type, element type string, then the four-byte
    // count.
    Bytes nbt_reason = {0x09, 0x08, 0, 0, static_cast<std::uint8_t>(strings >> 8), static_cast<std::uint8_t>(strings)};
    nbt_reason.reserve(6 + strings * (2 + 0xFFFF));
    for (std::size_t i = 0; i < strings; ++i) {
        nbt_reason.insert(nbt_reason.end(), {0xFF, 0xFF});
        nbt_reason.insert(nbt_reason.end(), 0xFFFF, 'y');
    }
    const struct {
        const char* name;
        int state;  // 0 login, 1 configuration
        const Bytes& body;
        const char* want;
    } cases[] = {
        {"login, JSON", 0, login_reason, "disconnect reason: 8388600 bytes at offset 4, more than 262144 characters"},
        {"configuration, NBT", 1, nbt_reason,
         "disconnect reason: text component longer than 262144 characters at offset 262156"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server([&](Session& conn) -> Status {
            expect_login_start(conn);
            if (c.state == 1) {
                send(conn, 0x02, login_success());
                expect_packet(conn, 0x03);
                expect_packet(conn, 0x00);
            }
            send(conn, c.state == 0 ? 0x00 : 0x02, c.body);
            return {};
        });
        RecordingObserver observer;
        auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
        ASSERT_FALSE(report);
        // 4 strings give 262140 characters and the fifth would pass 262144; its payload starts at
        // 6 + 4·65537 + 2 = 262156, the offset in the error.
        EXPECT_EQ(report.error().chain(), c.want);
        EXPECT_TRUE(report.error().is(ErrorKind::TooLarge));
    }
}

TEST(LoginPlay, KickLineShowsTheStartOfALongReasonAndTheObserverGetsItWhole) {
    const std::string reason = std::string(1024, 'a') + std::string(8000, 'b');
    wire::PacketBuf body;
    body.write_string(reason);
    LoopbackPeer server([&](Session& conn) -> Status {
        expect_login_start(conn);
        send(conn, 0x00, body.bytes());
        return {};
    });
    RecordingObserver observer;
    auto report = login_play("127.0.0.1", server.port(), STEVE.name, STEVE.uuid, observer);
    ASSERT_FALSE(report);
    // The error keeps the first 1024 characters, then an ellipsis and the count of the 8000 left.
    EXPECT_EQ(report.error().message(), "disconnected: " + std::string(1024, 'a') + "\u2026 (8000 more characters)");
    EXPECT_EQ(observer.events.back(), "disconnect: " + reason);
}

TEST(LoginPlay, TrickleCannotKeepALoginStateAlive) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        // A login success frame announced and then sent one byte per 100 ms.
        Bytes frame = net::encode_frame(0x02, login_success(), Compression::off());
        // Each byte arrives 100 ms after the last, so no single read stalls long, yet the whole
        // frame takes far over 500 ms.
        for (std::uint8_t b : frame) {
            if (!c.send_raw(Bytes{b})) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    });
    RecordingObserver observer;
    auto session = protocol::Session::open("127.0.0.1", server.port(), observer);
    ASSERT_TRUE(session) << session.error().message();
    // Set before login so the limit covers this stage; it must end the stage even though bytes
    // keep arriving.
    session->set_stage_limit(std::chrono::milliseconds(500));
    auto outcome = session->login(login::LoginStart{STEVE.name, STEVE.uuid}, LoginRules{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "login timed out after 0.5 s");
}

// The play state stepped from a caller's loop, as a window does between frames.
class SteppedPlay : public ::testing::Test {
protected:
    // Opens, logs in, configures and enters play against `server`.
    void join(LoopbackPeer& server, std::chrono::milliseconds stage_limit = STAGE_DEADLINE) {
        // Order matters: open, set the stage limit, log in, configure, then enter play; each step
        // needs the one before it.
        auto opened = protocol::Session::open("127.0.0.1", server.port(), observer);
        ASSERT_TRUE(opened) << opened.error().message();
        session.emplace(std::move(*opened));
        session->set_stage_limit(stage_limit);
        auto logged_in = session->login(login::LoginStart{STEVE.name, STEVE.uuid}, LoginRules{});
        ASSERT_TRUE(logged_in) << logged_in.error().message();
        auto configured = session->configure();
        ASSERT_TRUE(configured) << configured.error().message();
        session->enter_play();
    }

    // Steps until `done` holds or a step fails; each step is timed.
    Status step_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            const auto start = std::chrono::steady_clock::now();
            auto stepped = session->play_some(start + std::chrono::milliseconds(5));
            longest_step = std::max(longest_step, std::chrono::steady_clock::now() - start);
            if (!stepped) return stepped;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return {};
    }

    RecordingObserver observer;
    std::optional<protocol::Session> session;
    std::chrono::steady_clock::duration longest_step{};
};

TEST_F(SteppedPlay, AnswersAsItGoesAndNeverWaitsForTheServer) {
    // Set by the server script and read by the stepping loop, hence atomic.
    std::atomic<bool> acknowledged{false};
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        send(c, 0x2B, play_login_body());
        send(c, 0x0D, {});
        send(c, 0x27, solid_chunk(0, 0));
        // The rest of the batch comes late: the client must not sit in a read meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // Half a frame first, then the rest.
        const Bytes frame = net::encode_frame(0x27, solid_chunk(1, 0), Compression::off());
        // Ten bytes of the frame, then a 300 ms pause, so a step finds only part of a frame and
        // must return without waiting for the rest.
        c.send_raw(Bytes(frame.begin(), frame.begin() + 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.send_raw(Bytes(frame.begin() + 10, frame.end()));
        send(c, 0x0C, Bytes{0x02});
        expect_packet(c, 0x08);
        send(c, 0x26, Bytes(8, 0x05));
        EXPECT_EQ(expect_packet(c, 0x18).body, Bytes(8, 0x05));
        acknowledged = true;
        expect_orderly_close(c);
        return {};
    });
    ASSERT_NO_FATAL_FAILURE(join(server));
    ASSERT_TRUE(step_until([&] { return acknowledged.load(); }));
    EXPECT_EQ(session->play_progress().chunks_loaded, 2u);
    // Two columns arrived in one batch, and that batch was acknowledged once.
    EXPECT_EQ(session->play_progress().batches_acknowledged, 1u);
    EXPECT_TRUE(session->in_world());
    EXPECT_EQ(observer.events.size(), 2u);
    // The server was silent for most of a second twice; no step waited for it.
    EXPECT_LT(longest_step, std::chrono::milliseconds(250));
    session->leave();
    EXPECT_TRUE(server.finish());
}

TEST_F(SteppedPlay, LimitsThatBlockingReadsHaveStillHold) {
    // No login (play) packet within the stage limit.
    LoopbackPeer silent([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        c.read();  // until the client gives up
        return {};
    });
    ASSERT_NO_FATAL_FAILURE(join(silent, std::chrono::milliseconds(300)));
    auto stepped = step_until([] { return false; });
    ASSERT_FALSE(stepped);
    // The stage limit still applies while stepping: with no login (play), the steps fail after 0.3
    // s.
    EXPECT_EQ(stepped.error().message(), "joining the world timed out after 0.3 s");
    // Leaves before join fills the same optional session again with a new connection.
    session->leave();

    // A kick ends the steps with its reason.
    LoopbackPeer kicking([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        send(c, 0x2B, play_login_body());
        send(c, 0x1D, concat({{0x0A}, nbt_string("text", "bye"), {0x00}}));
        return {};
    });
    ASSERT_NO_FATAL_FAILURE(join(kicking));
    stepped = step_until([] { return false; });
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().message(), "disconnected: bye");
}

TEST(PlayLoginReport, JsonKeysInFieldOrder) {
    PlayLoginReport report;
    report.login.dimensions = {"minecraft:overworld"};
    report.login.death_dimension = "minecraft:the_end";
    report.login.death_location = wire::Position{1, -2, 3};
    report.registry_packets = 3;
    report.server_id = "id";
    // Only a few fields are set; the rest print with their defaults, such as previous_game_mode -1
    // and enable_respawn_screen true, and death_location prints as an x, y, z array.
    report.server_id_hash = "-1f";
    auto text = platform::json::pretty(to_json(report));
    EXPECT_EQ(text,
              "{\n"
              "  \"entity_id\": 0,\n"
              "  \"hardcore\": false,\n"
              "  \"dimensions\": [\n    \"minecraft:overworld\"\n  ],\n"
              "  \"max_players\": 0,\n"
              "  \"view_distance\": 0,\n"
              "  \"simulation_distance\": 0,\n"
              "  \"reduced_debug_info\": false,\n"
              "  \"enable_respawn_screen\": true,\n"
              "  \"do_limited_crafting\": false,\n"
              "  \"dimension_type\": 0,\n"
              "  \"dimension_name\": \"\",\n"
              "  \"hashed_seed\": 0,\n"
              "  \"game_mode\": 0,\n"
              "  \"previous_game_mode\": -1,\n"
              "  \"is_debug\": false,\n"
              "  \"is_flat\": false,\n"
              "  \"has_death_location\": false,\n"
              "  \"death_dimension\": \"minecraft:the_end\",\n"
              "  \"death_location\": [\n    1,\n    -2,\n    3\n  ],\n"
              "  \"portal_cooldown\": 0,\n"
              "  \"enforces_secure_chat\": false,\n"
              "  \"registry_packets\": 3,\n"
              "  \"chunks_loaded\": 0,\n"
              "  \"non_air_blocks\": 0,\n"
              "  \"server_id\": \"id\",\n"
              "  \"server_id_hash\": \"-1f\"\n"
              "}");
}

}  // namespace
}  // namespace quill::protocol
