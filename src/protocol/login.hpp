#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace quill::protocol {

// A SHA-1 digest as the game's signed hexadecimal number: the digest is a big-endian
// two's-complement value, a negative one is written "-" and its magnitude; no leading zeros,
// lower case, "0" for zero.
std::string signed_digest_hex(platform::Sha1Digest digest);

// `signed_digest_hex` of SHA-1 over the server id's UTF-8 bytes, the secret and the public key.
std::string server_hash(std::string_view server_id, std::span<const std::uint8_t> secret,
                        std::span<const std::uint8_t> public_key);

}  // namespace quill::protocol
