#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace quill::auth {

struct SkinInfo {
    std::optional<std::string> skin_url;
    std::optional<std::string> cape_url;
    std::string model;  // "slim" or "default"
};

constexpr std::string_view SESSION_BASE_DEFAULT = "https://sessionserver.mojang.com";

// The profile URL on the session service (setting SESSION_BASE) for a player UUID.
std::string profile_url(const platform::Uuid& uuid);
// Finds the first "textures" property of a profile document and decodes it.
Result<SkinInfo> skin_from_profile(std::string_view body);
Result<SkinInfo> fetch_skin(const platform::Uuid& uuid);
// Decodes the Base64 `value` of a "textures" property.
Result<SkinInfo> decode_textures(std::string_view value);

platform::json::Ordered to_json(const SkinInfo& skin);

}  // namespace quill::auth
