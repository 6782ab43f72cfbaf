#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quill::platform {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quill::platform
