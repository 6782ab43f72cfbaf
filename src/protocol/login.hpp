#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "auth/account.hpp"
#include "net/connection.hpp"
#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace quill::protocol {

// What the server's login success said to `login_offline`.
struct OfflineLoginReport {
    platform::Uuid uuid;
    std::string name;
    std::int32_t property_count = 0;
};

platform::json::Ordered offline_login_json(const OfflineLoginReport& report);

// The session join a signed-in account performs for a login: called with the server hash once it
// is known and before the encryption response is written, because an online-mode server checks
// the join as soon as the response arrives. An empty step (offline accounts) is skipped; a
// failure ends the login with its error.
using SessionJoin = std::function<Status(const std::string& server_hash)>;

// A SHA-1 digest as the game's signed hexadecimal number: the digest is a big-endian
// two's-complement value, a negative one is written "-" and its magnitude; no leading zeros,
// lower case, "0" for zero.
std::string signed_digest_hex(platform::Sha1Digest digest);

// `signed_digest_hex` of SHA-1 over the server id's UTF-8 bytes, the secret and the public key.
std::string server_hash(std::string_view server_id, std::span<const std::uint8_t> secret,
                        std::span<const std::uint8_t> public_key);

// Login against an offline-mode server: login start, optional set compression, login success,
// acknowledgement, then disconnect. An encryption request is refused as an unexpected packet.
// Prints "compression threshold = N" on standard error for each set compression.
Result<OfflineLoginReport> login_offline(std::string_view host, std::uint16_t port, std::string_view name);

// Where the login stage of `login_play` leaves the connection.
struct LoginOutcome {
    net::Compression compression;
    std::string server_id;       // empty without an encryption request
    std::string server_id_hash;  // likewise
};

// The login stage of `login_play` on a connection that has sent its handshake (next state 2):
// login start through the login acknowledgement, answering encryption and set compression.
Result<LoginOutcome> run_login_stage(net::Connection& connection, const auth::Account& account,
                                     const SessionJoin& join);

}  // namespace quill::protocol
