/*
 * Formats, parses and generates 16-byte UUIDs. Both generators fill the bytes, from an MD5 digest
 * or from random bytes, and then overwrite the version nibble of byte 6 and the variant bits of
 * byte 8. to_string and to_simple print the bytes in order through the same lower-case digit
 * table.
 */
#include "platform/uuid.hpp"

#include <algorithm>

#include "platform/crypto.hpp"

namespace quill::platform {

namespace {

constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid offline_uuid(std::string_view name) {
    std::string text = "OfflinePlayer:";
    text += name;
    auto digest = md5(as_bytes(text));
    Uuid uuid;
    std::copy(digest.begin(), digest.end(), uuid.bytes.begin());
    // The high nibble of byte 6 becomes 3, the name-based MD5 version.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x30);
    // The top two bits of byte 8 become 10, the standard variant.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

std::string Uuid::to_simple() const {
    std::string out;
    out.reserve(32);
    for (auto b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

Result<Uuid> Uuid::parse(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with("urn:uuid:")) {
        body.remove_prefix(9);
    } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
    }
    const bool hyphenated = body.size() == 36;
    // After the "urn:uuid:" prefix only the hyphenated body is accepted, so that prefix followed
    // by 32 plain digits fails here.
    if (!hyphenated && (body.size() != 32 || text.starts_with("urn:uuid:"))) {
        return fail("invalid UUID: expected 32 hex digits or the hyphenated form, got {} characters", text.size());
    }
    Uuid uuid;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (body[pos] != '-') return fail("invalid UUID: expected '-' at position {}", pos + 1);
            ++pos;
        }
        int hi = hex_value(body[pos]);
        int lo = hex_value(body[pos + 1]);
        if (hi < 0 || lo < 0) {
            // Positions count from 1 within the body: a bad first digit of the pair reports pos +
            // 1, a bad second digit pos + 2.
            return fail("invalid UUID: invalid character at position {}", pos + (hi < 0 ? 1 : 2));
        }
        uuid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return uuid;
}

Uuid Uuid::random_v4() {
    Uuid uuid;
    random_bytes(uuid.bytes);
    // Version nibble 4, and byte 8 gets the same variant bits as in offline_uuid.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

}  // namespace quill::platform
