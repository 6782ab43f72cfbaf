#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quill::platform {

// One UTF-8 sequence: its code point and its length in bytes.
struct Utf8Sequence {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0: the bytes are not a sequence
};

// The strict UTF-8 (RFC 3629) sequence at the front of `text`: no overlong forms, no
// surrogates, nothing above U+10FFFF. Length 0 when the bytes there are not one (or none).
inline Utf8Sequence decode_utf8(std::string_view text) noexcept {
    if (text.empty()) return {};
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return {c, 1};
    std::size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return {};
    }
    if (text.size() < len) return {};
    for (std::size_t k = 1; k < len; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80) return {};
        cp = cp << 6 | (next & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {};
    }
    return {cp, len};
}

// Strict UTF-8 throughout (see decode_utf8).
bool is_valid_utf8(std::string_view text) noexcept;

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quill::platform
