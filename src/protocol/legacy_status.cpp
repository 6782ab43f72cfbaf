#include "protocol/legacy_status.hpp"

#include <charconv>
#include <vector>

#include "platform/try.hpp"

namespace quill::protocol::legacy {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Code points of a UTF-8 text; malformed bytes each become U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
            out.push_back(REPLACEMENT);
            ++i;
            continue;
        }
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = cp << 6 | (b & 0x3F);
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(REPLACEMENT);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

void put_unit(wire::PacketBuf& buf, std::uint16_t unit) { buf.write_u16(unit); }

void put_utf16(wire::PacketBuf& buf, std::string_view text) {
    for (char32_t cp : code_points(text)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_unit(buf, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            put_unit(buf, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put_unit(buf, static_cast<std::uint16_t>(cp));
        }
    }
}

std::size_t utf16_units(std::string_view text) {
    std::size_t n = 0;
    for (char32_t cp : code_points(text)) n += cp >= 0x10000 ? 2 : 1;
    return n;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16BE to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string from_utf16be(std::span<const std::uint8_t> bytes) {
    std::string out;
    const std::size_t n = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<char32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]); };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

Result<std::int32_t> decimal(std::string_view text, std::string_view field) {
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return fail("legacy {} {} is not a 32-bit integer", field, text);
    }
    return value;
}

}  // namespace

wire::Bytes encode_request(std::string_view host, std::uint16_t port) {
    wire::PacketBuf buf;
    buf.write_u8(0xFE);
    buf.write_u8(0x01);
    buf.write_u8(0xFA);
    constexpr std::string_view channel = "MC|PingHost";
    put_unit(buf, static_cast<std::uint16_t>(channel.size()));
    put_utf16(buf, channel);
    const std::size_t host_units = utf16_units(host);
    // protocol byte, host length, host, port
    put_unit(buf, static_cast<std::uint16_t>(1 + 2 + 2 * host_units + 4));
    buf.write_u8(REQUEST_PROTOCOL);
    put_unit(buf, static_cast<std::uint16_t>(host_units));
    put_utf16(buf, host);
    buf.write_i32(port);
    return buf.take();
}

Result<std::optional<LegacyStatus>> decode_answer(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    if (bytes[0] != 0xFF) return fail("legacy answer starts with 0x{:02x}, not 0xff", bytes[0]);
    if (bytes.size() < 3) return std::nullopt;
    const std::size_t units = static_cast<std::size_t>(bytes[1] << 8 | bytes[2]);
    if (bytes.size() < 3 + 2 * units) return std::nullopt;
    const std::string text = from_utf16be(bytes.subspan(3, 2 * units));
    constexpr std::string_view marker =
        "\xC2\xA7"
        "1";
    if (!text.starts_with(marker) || text.size() == marker.size() || text[marker.size()] != '\0') {
        return fail("legacy answer is not a 1.6 status");
    }
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(marker.size() + 1);
    for (;;) {
        const auto zero = rest.find('\0');
        fields.push_back(rest.substr(0, zero));
        if (zero == std::string_view::npos) break;
        rest = rest.substr(zero + 1);
    }
    if (fields.size() != 5) return fail("legacy answer has {} fields, not 5", fields.size());
    LegacyStatus status;
    auto protocol = QUILL_TRY(decimal(fields[0], "protocol"));
    auto online = QUILL_TRY(decimal(fields[3], "online"));
    auto max = QUILL_TRY(decimal(fields[4], "max"));
    return LegacyStatus{protocol, std::string(fields[1]), std::string(fields[2]), online, max};
}

}  // namespace quill::protocol::legacy
