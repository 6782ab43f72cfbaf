#include "platform/safe_text.hpp"

#include <cstdint>

#include "platform/utf8.hpp"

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
        const Utf8Sequence seq = decode_utf8(text.substr(i));
        if (seq.length == 0 || shown_escaped(seq.code_point)) return i;
        i += seq.length;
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
        const Utf8Sequence seq = decode_utf8(text.substr(i));
        if (seq.length == 0) {
            append_byte_escape(out, c);
            ++i;
        } else {
            if (shown_escaped(seq.code_point)) {
                append_code_point_escape(out, seq.code_point);
            } else {
                out.append(text.substr(i, seq.length));
            }
            i += seq.length;
        }
    }
    return out;
}

}  // namespace

std::string safe_line(std::string_view text) { return make_safe(text, false); }

std::string safe_lines(std::string_view text) { return make_safe(text, true); }

bool is_safe_lines(std::string_view text) { return safe_prefix(text, true) == text.size(); }

}  // namespace quill::platform
