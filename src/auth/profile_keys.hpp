#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quill::auth {

// A player's chat key pair as the services issue it, in DER, with the services' signature of the
// public key and when the pair expires.
struct ProfileKeys {
    std::vector<std::uint8_t> private_key;  // PKCS#8
    std::vector<std::uint8_t> public_key;   // SubjectPublicKeyInfo
    std::vector<std::uint8_t> key_signature;
    std::int64_t expires_at_ms = 0;
};

// POST {services}/player/certificates with the game token.
Result<ProfileKeys> fetch_profile_keys(std::string_view game_token);
// The services' answer: keyPair.privateKey and keyPair.publicKey as PEM, publicKeySignatureV2 in
// Base64, expiresAt as an ISO-8601 time.
Result<ProfileKeys> parse_profile_keys(std::string_view json);
// Milliseconds since the Unix epoch of "2024-01-02T03:04:05.678Z" (a fraction and an offset
// such as +01:00 in place of Z are optional).
Result<std::int64_t> parse_iso8601_ms(std::string_view text);

}  // namespace quill::auth
