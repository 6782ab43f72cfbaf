#include <algorithm>
#include <array>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/try.hpp"
#include "platform/uuid.hpp"
#include "protocol/login_packets.hpp"
#include "server.hpp"

namespace quill::demo_server {

namespace {

using net::Compression;
namespace login = protocol::login;

template <protocol::PacketType T>
Result<T> expect(net::Connection& connection, Compression compression, const char* what) {
    auto packet = QUILL_TRY(connection.read_packet(compression));
    if (packet.id != T::ID) {
        return fail("expected {} 0x{:02x}, got 0x{:02x}", what, T::ID, static_cast<std::uint32_t>(packet.id));
    }
    auto decoded = protocol::decode_body<T>(packet.body);
    if (!decoded) return wrap(decoded.error(), "{}", what);
    return decoded;
}

Status disconnect(net::Connection& connection, const std::string& json_text, Compression compression) {
    return protocol::write_packet(connection, login::Disconnect{json_text}, compression);
}

// Encryption request, response check, then AES/CFB8 both ways. The demo server has no session
// service to ask, so the player is not verified: it only exercises the client's encryption.
Status negotiate_encryption(net::Connection& connection, const platform::RsaKeyPair& key) {
    login::EncryptionRequest request{"", key.public_key_der(), wire::Bytes(4), false};
    platform::random_bytes(request.verify_token);
    QUILL_TRY(protocol::write_packet(connection, request, Compression::off()));

    auto response = QUILL_TRY(expect<login::EncryptionResponse>(connection, Compression::off(), "encryption response"));
    auto secret = key.decrypt_pkcs1(response.shared_secret);
    if (!secret) return wrap(secret.error(), "shared secret");
    auto echoed = key.decrypt_pkcs1(response.verify_token);
    if (!echoed) return wrap(echoed.error(), "verify token");
    if (*echoed != request.verify_token) return fail("verify token mismatch");
    return connection.enable_encryption(*secret);
}

}  // namespace

Status serve_login(net::Connection& connection, const ServerConfig& config, const Intention& handshake) {
    if (handshake.protocol_version != PROTOCOL_VERSION) {
        auto text = fmt::format("this server speaks protocol {} ({}), not {}", PROTOCOL_VERSION, VERSION_NAME,
                                handshake.protocol_version);
        (void)disconnect(connection, nlohmann::json{{"text", text}}.dump(), Compression::off());
        return fail("{}", text);
    }
    auto start = QUILL_TRY(expect<login::LoginStart>(connection, Compression::off(), "login start"));
    if (start.name.empty() || start.name.size() > 16) {
        (void)disconnect(connection, nlohmann::json{{"text", "invalid player name"}}.dump(), Compression::off());
        return fail("invalid player name");
    }

    if (config.encryption_key) {
        QUILL_TRY(negotiate_encryption(connection, *config.encryption_key));
    }
    Compression compression = Compression::off();
    if (config.compression_threshold) {
        login::SetCompression set{*config.compression_threshold};
        QUILL_TRY(protocol::write_packet(connection, set, compression));
        compression = Compression::on(set.threshold);
    }
    if (config.kick == KickState::Login) {
        // A JSON text component with nested parts, as servers send them in this state.
        nlohmann::json reason = {{"text", "Kicked: "},
                                 {"extra", nlohmann::json::array({{{"text", config.kick_reason}}})}};
        log("kicked in login");
        return disconnect(connection, reason.dump(), compression);
    }

    // Offline mode: the identity is derived from the name, whatever UUID the client sent.
    login::LoginSuccess success{platform::offline_uuid(start.name), start.name, {}, false};
    QUILL_TRY(protocol::write_packet(connection, success, compression));
    QUILL_TRY(expect<login::LoginAcknowledged>(connection, compression, "login acknowledged"));
    auto configured = QUILL_TRY(serve_configuration(connection, config, compression));
    if (!configured) return {};
    return serve_play(connection, config, compression, start.name);
}

}  // namespace quill::demo_server
