#include "protocol/login.hpp"

#include <vector>

namespace quill::protocol {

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
    std::vector<std::uint8_t> input;
    input.reserve(server_id.size() + secret.size() + public_key.size());
    auto id_bytes = platform::as_bytes(server_id);
    input.insert(input.end(), id_bytes.begin(), id_bytes.end());
    input.insert(input.end(), secret.begin(), secret.end());
    input.insert(input.end(), public_key.begin(), public_key.end());
    return signed_digest_hex(platform::sha1(input));
}

}  // namespace quill::protocol
