#include "platform/safe_text.hpp"

#include <cstdint>

namespace quill::platform {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0x0F];
}

// Length of the strict UTF-8 sequence (RFC 3629) starting at `s`, with its code point;
// 0 when the bytes there are not one.
std::size_t decode(std::string_view s, std::uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t len;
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
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto next = static_cast<unsigned char>(s[k]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (next & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool shown_escaped(std::uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the leading part of `text` that is shown as it is.
std::size_t safe_prefix(std::string_view text, bool keep_line_breaks) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\t' || (c == '\n' && !keep_line_breaks) || (c < 0x20 && c != '\n') || c == 0x7F) return i;
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode(text.substr(i), cp);
        if (len == 0 || shown_escaped(cp)) return i;
        i += len;
    }
    return i;
}

std::string make_safe(std::string_view text, bool keep_line_breaks) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = safe_prefix(text, keep_line_breaks);
    out.append(text.substr(0, i));
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\t') {
                out += ' ';
            } else if (c == '\n' && keep_line_breaks) {
                out += '\n';
            } else if (c < 0x20 || c == 0x7F) {
                append_byte_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode(text.substr(i), cp);
        if (len == 0) {
            append_byte_escape(out, c);
            ++i;
        } else {
            if (shown_escaped(cp)) {
                append_code_point_escape(out, cp);
            } else {
                out.append(text.substr(i, len));
            }
            i += len;
        }
    }
    return out;
}

}  // namespace

std::string safe_line(std::string_view text) { return make_safe(text, false); }

std::string safe_lines(std::string_view text) { return make_safe(text, true); }

bool is_safe_lines(std::string_view text) { return safe_prefix(text, true) == text.size(); }

}  // namespace quill::platform
