#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/account.hpp"
#include "net/cipher.hpp"
#include "net/socket.hpp"
#include "platform/rsa.hpp"
#include "protocol/configuration.hpp"
#include "protocol/handshake.hpp"
#include "protocol/login.hpp"
#include "protocol/play.hpp"
#include "session_peer.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {
namespace {

using net::Compression;
using test::expect_packet;
using test::LoopbackPeer;
using test::send;
using test::Session;
using Bytes = std::vector<std::uint8_t>;

const auth::Account STEVE = auth::offline_account("Steve");

void expect_login_start(Session& server) {
    auto handshake = expect_packet(server, 0x00);
    EXPECT_EQ(handshake.body.back(), NEXT_STATE_LOGIN);
    auto start = expect_packet(server, 0x00);
    wire::PacketBuf want;
    want.write_string("Steve");
    want.write_uuid(STEVE.uuid);
    EXPECT_EQ(start.body, want.bytes());
}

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

Answer read_encryption_response(Session& server, const platform::RsaKeyPair& key) {
    auto response = expect_packet(server, 0x01);
    wire::PacketReader reader(response.body);
    auto sealed_secret = reader.read_byte_array();
    auto sealed_token = reader.read_byte_array();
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
    section.write_u16(4096);
    for (std::uint8_t b : {0x00, 0x01, 0x00}) section.write_u8(b);  // block states: single value 1
    for (std::uint8_t b : {0x00, 0x00, 0x00}) section.write_u8(b);  // biomes: single value 0
    wire::PacketBuf body;
    body.write_i32(x);
    body.write_i32(z);
    body.write_u8(0x0A);  // heightmaps: an empty compound
    body.write_u8(0x00);
    body.write_byte_array(section.bytes());
    for (int i = 0; i < 7; ++i) body.write_varint(0);  // block entities and light data
    return body.take();
}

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

// Login success and the shortest configuration, as the server runs them.
void finish_login_and_configuration(Session& server) {
    send(server, 0x02, {});
    expect_packet(server, 0x03);
    auto info = expect_packet(server, 0x00);
    EXPECT_EQ(info.body, Bytes(CLIENT_INFORMATION.begin(), CLIENT_INFORMATION.end()));
    send(server, 0x03, {});
    EXPECT_TRUE(expect_packet(server, 0x03).body.empty());
}

// After the report the client hangs up without having sent anything in the play phase.
void expect_client_hangs_up(Session& server) {
    auto more = server.read();
    EXPECT_FALSE(more) << "client sent packet 0x" << std::hex << (more ? more->id : 0);
}

TEST(LoginPlay, EncryptedCompressedSessionEndToEnd) {
    auto key = platform::RsaKeyPair::generate(1024);
    ASSERT_TRUE(key) << key.error().message();
    const Bytes token = {0xDE, 0xAD, 0xBE, 0xEF};
    std::string expected_hash;
    Bytes secret;
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        send(c, 0x01, encryption_request("quill-test", key->public_key_der(), token));
        Answer answer = read_encryption_response(c, *key);
        EXPECT_EQ(answer.secret.size(), 16u);
        EXPECT_EQ(answer.token, token);
        secret = answer.secret;
        expected_hash = server_hash("quill-test", answer.secret, key->public_key_der());
        if (auto on = c.enable_encryption(answer.secret); !on) return on;
        Bytes threshold = {0x40};
        send(c, 0x03, threshold);
        c.compression = Compression::on(64);
        send(c, 0x02, {});
        expect_packet(c, 0x03);

        auto info = expect_packet(c, 0x00);
        EXPECT_EQ(info.body, Bytes(CLIENT_INFORMATION.begin(), CLIENT_INFORMATION.end()));
        send(c, 0x0E, Bytes{0x00});  // its body is not read
        Bytes known_packs = {0x01, 0x09};
        for (char ch : std::string("minecraft\x04" "core\x04" "1.21")) known_packs.push_back(static_cast<std::uint8_t>(ch));
        EXPECT_EQ(expect_packet(c, 0x07).body, known_packs);
        const Bytes keep_alive = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39};
        send(c, 0x04, keep_alive);
        EXPECT_EQ(expect_packet(c, 0x04).body, keep_alive);
        const Bytes ping = {0x00, 0x00, 0x00, 0x07};
        send(c, 0x05, ping);
        EXPECT_EQ(expect_packet(c, 0x05).body, ping);
        for (int i = 0; i < 3; ++i) send(c, 0x07, Bytes(1000, static_cast<std::uint8_t>(i)));
        send(c, 0x01, Bytes{0x01, 0x02});  // unknown ids are dropped unanswered
        send(c, 0x0E, {});
        EXPECT_EQ(expect_packet(c, 0x07).body, known_packs);
        send(c, 0x07, {});
        send(c, 0x03, {});
        EXPECT_TRUE(expect_packet(c, 0x03).body.empty());

        send(c, 0x2B, play_login_body());
        send(c, 0x26, Bytes(8, 0x01));  // a play keep alive is not answered
        send(c, 0x27, Bytes(7, 0x00));
        send(c, 0x27, Bytes(8, 0x00));
        send(c, 0x27, solid_chunk(3, -2));
        expect_client_hangs_up(c);
        return {};
    });

    std::vector<std::string> joins;
    testing::internal::CaptureStderr();
    auto report = login_play("127.0.0.1", server.port(), STEVE, [&](const std::string& hash) -> Status {
        joins.push_back(hash);
        return {};
    });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(server.finish());
    EXPECT_EQ(err,
              "chunk parse error: chunk z\n"
              "chunk parse error: heightmaps\n"
              "chunk 3,-2 sections=1 non_air=4096 triangles=3072\n");
    EXPECT_EQ(report->server_id, "quill-test");
    EXPECT_EQ(report->server_id_hash, expected_hash);
    EXPECT_EQ(joins, std::vector<std::string>{expected_hash});
    EXPECT_EQ(report->registry_packets, 4u);
    EXPECT_EQ(report->chunks_loaded, 1u);
    EXPECT_EQ(report->non_air_blocks, 4096u);
    EXPECT_EQ(report->login.entity_id, 7);
    EXPECT_TRUE(report->login.hardcore);
    EXPECT_EQ(report->login.hashed_seed, 0x0123456789ABCDEF);

    // Everything the client wrote after its encryption response crossed the wire as AES/CFB8
    // under the secret it sealed, not in the clear.
    auto packets = server.packets();
    ASSERT_GT(packets.size(), 3u);
    std::size_t plain_length = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        plain_length += net::encode_frame(packets[i].id, packets[i].body, Compression::off()).size();
    }
    Bytes cleartext;
    for (std::size_t i = 3; i < packets.size(); ++i) {
        auto frame = net::encode_frame(packets[i].id, packets[i].body, Compression::on(64));
        cleartext.insert(cleartext.end(), frame.begin(), frame.end());
    }
    Bytes wire = server.wire_bytes();
    ASSERT_EQ(wire.size(), plain_length + cleartext.size());
    Bytes sent(wire.begin() + static_cast<std::ptrdiff_t>(plain_length), wire.end());
    EXPECT_NE(sent, cleartext);
    auto cipher = net::Cfb8::create(secret, net::Cfb8::Direction::Decrypt);
    ASSERT_TRUE(cipher);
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
        send(c, 0x01, encryption_request("second", key->public_key_der(), {2}));
        Answer second = read_encryption_response(c, *key);
        EXPECT_EQ(second.token, Bytes{2});
        EXPECT_NE(second.secret, first.secret);  // a fresh secret per request
        second_hash = server_hash("second", second.secret, key->public_key_der());
        finish_login_and_configuration(c);
        send(c, 0x2B, play_login_body());
        send(c, 0x27, solid_chunk(0, 0));
        expect_client_hangs_up(c);
        return {};
    });
    testing::internal::CaptureStderr();
    auto report = login_play("127.0.0.1", server.port(), STEVE);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(server.finish());
    EXPECT_EQ(report->server_id, "second");
    EXPECT_EQ(report->server_id_hash, second_hash);
}

TEST(LoginPlay, ChunkBeforeLoginPlayIsCountedAndPlainSessionReportsNoServerId) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        send(c, 0x27, solid_chunk(1, 1));
        send(c, 0x2B, play_login_body());
        expect_client_hangs_up(c);
        return {};
    });
    testing::internal::CaptureStderr();
    auto report = login_play("127.0.0.1", server.port(), STEVE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "chunk 1,1 sections=1 non_air=4096 triangles=3072\n");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->chunks_loaded, 1u);
    EXPECT_EQ(report->registry_packets, 0u);
    EXPECT_EQ(report->server_id, "");
    EXPECT_EQ(report->server_id_hash, "");
}

TEST(LoginPlay, FailedJoinEndsTheLoginBeforeTheResponse) {
    auto key = platform::RsaKeyPair::generate(1024);
    ASSERT_TRUE(key) << key.error().message();
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        send(c, 0x01, encryption_request("", key->public_key_der(), {1, 2}));
        // The client hangs up instead of answering.
        auto response = c.read();
        EXPECT_FALSE(response);
        return {};
    });
    auto report = login_play("127.0.0.1", server.port(), STEVE,
                             [](const std::string&) -> Status { return fail("join refused"); });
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
        std::vector<Step> steps;  // after the login start, all plain
        std::optional<std::string> want;  // nullopt: the crypto library's own message
    };
    const Step success{0x02, {}};
    const Step finish{0x03, {}};
    const Case cases[] = {
        {"login disconnect", {{0x00, {0x02, '{', '}'}}}, "login disconnect"},
        {"unexpected login packet", {{0x04, {}}}, "unexpected login packet 0x04"},
        {"server id", {{0x01, {}}}, "server id"},
        {"pubkey len", {{0x01, {0x00}}}, "pubkey len"},
        {"pubkey negative", {{0x01, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}}, "pubkey"},
        {"pubkey short", {{0x01, {0x00, 0x05, 0x30, 0x01}}}, "pubkey"},
        {"token len", {{0x01, {0x00, 0x01, 0x30}}}, "token len"},
        {"token short", {{0x01, {0x00, 0x01, 0x30, 0x04, 0x01}}}, "token"},
        {"public key not DER", {{0x01, {0x00, 0x02, 0x30, 0x00, 0x01, 0x01}}}, std::nullopt},
        {"configuration disconnect", {success, {0x02, {0x03, 'b', 'y', 'e'}}}, "configuration disconnect: bye"},
        {"configuration disconnect as a tag", {success, {0x02, {0x08, 0x00, 0x03, 'b', 'y', 'e'}}},
         "configuration disconnect: "},
        {"login (play) unreadable", {success, finish, {0x2B, {0x00, 0x00}}}, "entity id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server([&](Session& conn) -> Status {
            expect_login_start(conn);
            for (const auto& step : c.steps) send(conn, step.id, step.body);
            // Drain whatever the client answers until it hangs up.
            while (conn.read()) {
            }
            return {};
        });
        testing::internal::CaptureStderr();
        auto report = login_play("127.0.0.1", server.port(), STEVE);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(report);
        if (c.want) {
            EXPECT_EQ(report.error().message(), *c.want);
        } else {
            EXPECT_FALSE(report.error().message().empty());
        }
    }
}

TEST(LoginPlay, SilentServerTimesOut) {
    LoopbackPeer server([&](Session& c) -> Status {
        expect_login_start(c);
        finish_login_and_configuration(c);
        send(c, 0x2B, play_login_body());
        // No chunk follows; wait for the client to give up.
        c.read();
        return {};
    }, std::chrono::seconds(40));
    auto report = login_play("127.0.0.1", server.port(), STEVE);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), net::system_error_text(EAGAIN));
}

TEST(PlayLoginReport, JsonKeysInFieldOrder) {
    PlayLoginReport report;
    report.login.dimensions = {"minecraft:overworld"};
    report.login.death_dimension = "minecraft:the_end";
    report.login.death_location = wire::Position{1, -2, 3};
    report.registry_packets = 3;
    report.server_id = "id";
    report.server_id_hash = "-1f";
    auto text = platform::json::pretty(play_login_json(report));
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
