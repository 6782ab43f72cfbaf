#include "protocol/login.hpp"

#include <array>
#include <cstdio>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/rsa.hpp"
#include "protocol/handshake.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {

namespace {

using net::Compression;
using wire::PacketBuf;
using wire::PacketReader;

constexpr std::int32_t LOGIN_START = 0x00;
constexpr std::int32_t ENCRYPTION_RESPONSE = 0x01;
constexpr std::int32_t LOGIN_ACKNOWLEDGED = 0x03;

constexpr std::int32_t DISCONNECT = 0x00;
constexpr std::int32_t ENCRYPTION_REQUEST = 0x01;
constexpr std::int32_t LOGIN_SUCCESS = 0x02;
constexpr std::int32_t SET_COMPRESSION = 0x03;

std::unexpected<Error> unexpected_packet(std::int32_t id) {
    return fail("unexpected login packet 0x{:02x}", static_cast<std::uint32_t>(id));
}

Status write_login_start(net::Connection& connection, std::string_view name, const platform::Uuid& uuid) {
    PacketBuf body;
    body.write_string(name);
    body.write_uuid(uuid);
    return connection.write_packet(LOGIN_START, body.bytes(), Compression::off());
}

// Byte array whose length prefix must be readable (`len_field`) and met by the bytes left (`field`).
Result<std::span<const std::uint8_t>> read_sized(PacketReader& reader, const char* len_field, const char* field) {
    auto len = reader.read_varint();
    if (!len) return fail(len_field);
    if (*len < 0) return fail(field);
    auto bytes = reader.read_bytes(static_cast<std::size_t>(*len));
    if (!bytes) return fail(field);
    return *bytes;
}

}  // namespace

platform::json::Ordered offline_login_json(const OfflineLoginReport& report) {
    platform::json::Ordered out = platform::json::Ordered::object();
    out["uuid"] = report.uuid.to_string();
    out["name"] = report.name;
    out["property_count"] = report.property_count;
    return out;
}

std::string signed_digest_hex(platform::Sha1Digest digest) {
    bool negative = (digest[0] & 0x80) != 0;
    if (negative) {
        unsigned carry = 1;
        for (auto it = digest.rbegin(); it != digest.rend(); ++it) {
            unsigned v = static_cast<std::uint8_t>(~*it) + carry;
            *it = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
    }
    std::string hex = platform::to_hex(digest);
    auto first = hex.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : hex.substr(first);
    return negative ? "-" + digits : digits;
}

std::string server_hash(std::string_view server_id, std::span<const std::uint8_t> secret,
                        std::span<const std::uint8_t> public_key) {
    wire::Bytes input;
    input.reserve(server_id.size() + secret.size() + public_key.size());
    auto id_bytes = platform::as_bytes(server_id);
    input.insert(input.end(), id_bytes.begin(), id_bytes.end());
    input.insert(input.end(), secret.begin(), secret.end());
    input.insert(input.end(), public_key.begin(), public_key.end());
    return signed_digest_hex(platform::sha1(input));
}

Result<OfflineLoginReport> login_offline(std::string_view host, std::uint16_t port, std::string_view name) {
    auto connection = net::connect_server(host, port);
    if (!connection) return fail(std::move(connection.error()));
    if (auto sent = send_handshake(*connection, host, port, NEXT_STATE_LOGIN); !sent) return fail(std::move(sent.error()));
    if (auto sent = write_login_start(*connection, name, auth::offline_uuid(name)); !sent) {
        return fail(std::move(sent.error()));
    }

    std::int32_t threshold = -1;
    for (;;) {
        // Here a negative threshold means plain frames, unlike in `login_play`.
        Compression compression = threshold >= 0 ? Compression::on(threshold) : Compression::off();
        auto packet = connection->read_packet(compression);
        if (!packet) return fail(std::move(packet.error()));
        PacketReader reader(packet->body);
        switch (packet->id) {
            case DISCONNECT:
                return fail("login disconnect: {}", reader.read_string().value_or(""));
            case SET_COMPRESSION:
                threshold = reader.read_varint().value_or(-1);
                fmt::print(stderr, "compression threshold = {}\n", threshold);
                std::fflush(stderr);
                break;
            case LOGIN_SUCCESS: {
                auto uuid = reader.read_uuid();
                if (!uuid) return fail("login success uuid");
                auto player = reader.read_string();
                if (!player) return fail("login success name");
                OfflineLoginReport report{*uuid, std::move(*player), reader.read_varint().value_or(0)};
                if (auto acked = connection->write_packet(LOGIN_ACKNOWLEDGED, {}, compression); !acked) {
                    return fail(std::move(acked.error()));
                }
                return report;
            }
            default:
                return unexpected_packet(packet->id);
        }
    }
}

Result<LoginOutcome> run_login_stage(net::Connection& connection, const auth::Account& account,
                                     const SessionJoin& join) {
    if (auto sent = write_login_start(connection, account.name, account.uuid); !sent) {
        return fail(std::move(sent.error()));
    }
    LoginOutcome outcome{Compression::off(), "", ""};
    for (;;) {
        auto packet = connection.read_packet(outcome.compression);
        if (!packet) return fail(std::move(packet.error()));
        PacketReader reader(packet->body);
        switch (packet->id) {
            case DISCONNECT:
                return fail("login disconnect");
            case ENCRYPTION_REQUEST: {
                auto server_id = reader.read_string();
                if (!server_id) return fail("server id");
                auto public_key = read_sized(reader, "pubkey len", "pubkey");
                if (!public_key) return fail(std::move(public_key.error()));
                auto token = read_sized(reader, "token len", "token");
                if (!token) return fail(std::move(token.error()));

                std::array<std::uint8_t, 16> secret{};
                platform::random_bytes(secret);
                auto sealed_secret = platform::rsa_encrypt_pkcs1(*public_key, secret);
                if (!sealed_secret) return fail(std::move(sealed_secret.error()));
                auto sealed_token = platform::rsa_encrypt_pkcs1(*public_key, *token);
                if (!sealed_token) return fail(std::move(sealed_token.error()));

                outcome.server_id_hash = server_hash(*server_id, secret, *public_key);
                outcome.server_id = std::move(*server_id);
                if (join) {
                    if (auto joined = join(outcome.server_id_hash); !joined) return fail(std::move(joined.error()));
                }
                PacketBuf response;
                response.write_byte_array(*sealed_secret);
                response.write_byte_array(*sealed_token);
                if (auto sent = connection.write_packet(ENCRYPTION_RESPONSE, response.bytes(), outcome.compression);
                    !sent) {
                    return fail(std::move(sent.error()));
                }
                // A repeated request is answered inside the cipher already running; it is not re-keyed.
                if (!connection.encrypted()) {
                    if (auto on = connection.enable_encryption(secret); !on) return fail(std::move(on.error()));
                }
                break;
            }
            case SET_COMPRESSION:
                // Even a negative threshold switches to the compressed frame layout.
                outcome.compression = Compression::on(reader.read_varint().value_or(-1));
                break;
            case LOGIN_SUCCESS:
                if (auto acked = connection.write_packet(LOGIN_ACKNOWLEDGED, {}, outcome.compression); !acked) {
                    return fail(std::move(acked.error()));
                }
                return outcome;
            default:
                return unexpected_packet(packet->id);
        }
    }
}

}  // namespace quill::protocol
