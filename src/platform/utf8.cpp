/*
 * Checks a whole string for strict UTF-8, stepping over ASCII bytes and decoding the rest.
 */
#include "platform/utf8.hpp"

namespace quill::platform {

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = decode_utf8(text.substr(i)).length;
        // A bad or truncated sequence fails the text.
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace quill::platform
