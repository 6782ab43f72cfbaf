#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quill::platform {

// Strict RFC 4648 Base64 (standard alphabet): the length must be a multiple of 4, '=' padding
// is required where the length calls for it and appears only at the end, unused trailing bits
// must be zero, and white space is not skipped.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quill::platform
