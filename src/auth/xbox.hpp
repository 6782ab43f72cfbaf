#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace quill::auth {

// From a Microsoft access token to the game's own token: Xbox Live user token, XSTS token for
// the game services, then the game services' login, entitlements and profile.

constexpr std::string_view XBOX_USER_BASE_DEFAULT = "https://user.auth.xboxlive.com";
constexpr std::string_view XSTS_BASE_DEFAULT = "https://xsts.auth.xboxlive.com";

// An Xbox Live token and the user hash (`uhs`) it was issued for.
struct XboxToken {
    std::string token;
    std::string user_hash;
};

// The game services' bearer token.
struct GameToken {
    std::string access_token;
    std::int64_t expires_in = 0;
};

struct GameProfile {
    platform::Uuid id;
    std::string name;
};

// POST {XBOX_USER_BASE}/user/authenticate with the Microsoft token as an RPS ticket.
Result<XboxToken> xbox_user_token(std::string_view microsoft_access_token);
// POST {XSTS_BASE}/xsts/authorize for the game services; the XSTS token must carry the user
// token's user hash. An XErr refusal becomes a plain message (see `xsts_refusal`).
Result<XboxToken> xsts_token(const XboxToken& user_token);
// The message for a known XSTS XErr code, or nothing.
std::optional<std::string> xsts_refusal(std::uint64_t xerr);

// POST {SERVICES_BASE}/authentication/login_with_xbox.
Result<GameToken> login_with_xbox(const XboxToken& xsts);
// GET {SERVICES_BASE}/entitlements/mcstore: fails when the account does not own the game.
Status check_game_ownership(std::string_view game_token);
// GET {SERVICES_BASE}/minecraft/profile.
Result<GameProfile> fetch_game_profile(std::string_view game_token);

// Xbox user token, XSTS and login_with_xbox in turn.
Result<GameToken> game_token_from_microsoft(std::string_view microsoft_access_token);

// POST {SESSION_BASE}/session/minecraft/join: the join a server checks with hasJoined.
Status session_join(std::string_view game_token, const platform::Uuid& profile, std::string_view server_hash);

}  // namespace quill::auth
