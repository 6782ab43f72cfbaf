/*
 * Decodes standard-alphabet Base64 into bytes and fails on any text that is not in canonical form,
 * instead of skipping or repairing it.
 */
#include "platform/base64.hpp"

namespace quill::platform {

namespace {

// Maps one alphabet character to its 6-bit value, or -1 for anything else, so '=' or space inside
// the data fails.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid base64 length {}", text.size());
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data_end = text.size() - padding;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        int v = sextet(text[i]);
        if (v < 0) return fail("invalid base64 character at offset {}", i);
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        // Every 8 gathered bits give one byte: for "QQ==" two sextets of 16 make 12 bits, byte 65
        // comes out, and 4 zero bits are left.
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    // What is left over are the unused bits of the last group; canonical text has them zero.
    if (bits != 0) return fail("invalid base64 trailing bits");
    return out;
}

}  // namespace quill::platform
