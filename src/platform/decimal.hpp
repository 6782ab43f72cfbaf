#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace quill::platform {

// Reads TEXT as a plain decimal integer of type T: digits only, a leading "-" for signed types,
// no prefix, no "+", no surrounding space, within T's range. "010" is ten, never octal.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if constexpr (std::is_signed_v<T>) {
        if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace quill::platform
