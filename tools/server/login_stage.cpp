#include <algorithm>
#include <array>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "auth/account.hpp"
#include "platform/crypto.hpp"
#include "server.hpp"
#include "wire/packet.hpp"

namespace quill::demo_server {

namespace {

using net::Compression;

Status disconnect(net::Connection& connection, const std::string& text) {
    wire::PacketBuf body;
    body.write_string(nlohmann::json{{"text", text}}.dump());
    return connection.write_packet(0x00, body.bytes(), Compression::off());
}

Result<net::Packet> expect(net::Connection& connection, Compression compression, std::int32_t id, const char* what) {
    auto packet = connection.read_packet(compression);
    if (!packet) return std::unexpected(packet.error());
    if (packet->id != id) {
        return fail("expected {} 0x{:02x}, got 0x{:02x}", what, id, static_cast<std::uint32_t>(packet->id));
    }
    return packet;
}

// Encryption request, response check, then AES/CFB8 both ways. The demo server has no session
// service to ask, so the player is not verified: it only exercises the client's encryption.
Status negotiate_encryption(net::Connection& connection, const platform::RsaKeyPair& key) {
    std::array<std::uint8_t, 4> token{};
    platform::random_bytes(token);
    wire::PacketBuf request;
    request.write_string("");
    request.write_byte_array(key.public_key_der());
    request.write_byte_array(token);
    request.write_bool(false);  // should authenticate
    if (auto sent = connection.write_packet(0x01, request.bytes(), Compression::off()); !sent) return sent;

    auto response = expect(connection, Compression::off(), 0x01, "encryption response");
    if (!response) return std::unexpected(response.error());
    wire::PacketReader reader(response->body);
    auto sealed_secret = reader.read_byte_array();
    auto sealed_token = reader.read_byte_array();
    if (!sealed_secret || !sealed_token) return fail("malformed encryption response");
    auto secret = key.decrypt_pkcs1(*sealed_secret);
    if (!secret) return wrap(secret.error(), "shared secret");
    auto echoed = key.decrypt_pkcs1(*sealed_token);
    if (!echoed) return wrap(echoed.error(), "verify token");
    if (!std::equal(echoed->begin(), echoed->end(), token.begin(), token.end())) return fail("verify token mismatch");
    return connection.enable_encryption(*secret);
}

}  // namespace

Status serve_login(net::Connection& connection, const ServerConfig& config, const Handshake& handshake) {
    if (handshake.protocol != PROTOCOL_VERSION) {
        auto text = fmt::format("this server speaks protocol {} ({}), not {}", PROTOCOL_VERSION, VERSION_NAME,
                                handshake.protocol);
        (void)disconnect(connection, text);
        return fail("{}", text);
    }
    auto start = expect(connection, Compression::off(), 0x00, "login start");
    if (!start) return std::unexpected(start.error());
    wire::PacketReader reader(start->body);
    auto name = reader.read_string();
    if (!name || name->empty() || name->size() > 16) {
        (void)disconnect(connection, "invalid player name");
        return fail("invalid player name");
    }

    if (config.encryption_key) {
        if (auto on = negotiate_encryption(connection, *config.encryption_key); !on) return on;
    }
    Compression compression = Compression::off();
    if (config.compression_threshold) {
        wire::PacketBuf body;
        body.write_varint(*config.compression_threshold);
        if (auto sent = connection.write_packet(0x03, body.bytes(), compression); !sent) return sent;
        compression = Compression::on(*config.compression_threshold);
    }

    // Offline mode: the identity is derived from the name, whatever UUID the client sent.
    wire::PacketBuf success;
    success.write_uuid(auth::offline_uuid(*name));
    success.write_string(*name);
    success.write_varint(0);     // properties
    success.write_bool(false);   // strict error handling
    if (auto sent = connection.write_packet(0x02, success.bytes(), compression); !sent) return sent;
    if (auto ack = expect(connection, compression, 0x03, "login acknowledged"); !ack) {
        return std::unexpected(ack.error());
    }
    auto configured = serve_configuration(connection, compression);
    if (!configured) return std::unexpected(configured.error());
    if (!*configured) return {};
    return serve_play(connection, config, compression);
}

}  // namespace quill::demo_server
