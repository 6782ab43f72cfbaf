#include "auth/xbox.hpp"

#include "auth/microsoft.hpp"
#include "auth/skin.hpp"
#include "auth/yggdrasil.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::auth {

namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr std::string_view NOT_PERMITTED =
    "the game services do not permit this application id: a new application id must be approved "
    "for them before it can sign in (see the README)";
constexpr std::string_view NO_GAME = "this account does not own the game";
constexpr std::string_view NO_PROFILE =
    "this account has no game profile yet: choose a player name in the game's "
    "official launcher first";

std::string services_base() { return platform::service_base("SERVICES_BASE", SERVICES_BASE_DEFAULT); }

http::Headers bearer(std::string_view token) {
    return {"Accept: application/json", fmt::format("Authorization: Bearer {}", token)};
}

// Token and DisplayClaims.xui[0].uhs of an Xbox Live token response.
Result<XboxToken> parse_xbox_token(std::string_view body) {
    return json::read(body, [](const json::Value& value) -> Result<XboxToken> {
        auto root = QUILL_TRY(json::Object::of(value));
        auto token = QUILL_TRY(root.string("Token"));
        auto claims = QUILL_TRY(root.object("DisplayClaims"));
        auto users = QUILL_TRY(claims.array("xui"));
        if (users->empty()) return fail("{}: no user claims", claims.key_path("xui"));
        auto user = QUILL_TRY(json::Object::of((*users)[0], claims.element_path("xui", 0)));
        auto hash = QUILL_TRY(user.string("uhs"));
        return XboxToken{std::move(token), std::move(hash)};
    });
}

// The XErr member of an XSTS refusal, when there is one.
std::optional<std::uint64_t> xerr_of(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return std::nullopt;
    auto root = json::Object::of(*value);
    if (!root) return std::nullopt;
    auto code = root->optional_u64("XErr");
    if (!code) return std::nullopt;
    return *code;
}

}  // namespace

std::optional<std::string> xsts_refusal(std::uint64_t xerr) {
    switch (xerr) {
        case 2148916233:
            return "this Microsoft account has no Xbox account yet: sign in to Xbox once to create one, then try again";
        case 2148916235: return "Xbox Live is not available in this account's country or region";
        case 2148916238:
            return "this is a child account: an adult must add it to a Microsoft family before it can play";
        default: return std::nullopt;
    }
}

Result<XboxToken> xbox_user_token(std::string_view microsoft_access_token) {
    const std::string url = platform::service_base("XBOX_USER_BASE", XBOX_USER_BASE_DEFAULT) + "/user/authenticate";
    json::Ordered properties = json::Ordered::object();
    properties["AuthMethod"] = "RPS";
    properties["SiteName"] = "user.auth.xboxlive.com";
    properties["RpsTicket"] = fmt::format("d={}", microsoft_access_token);
    json::Ordered body = json::Ordered::object();
    body["Properties"] = std::move(properties);
    body["RelyingParty"] = "http://auth.xboxlive.com";
    body["TokenType"] = "JWT";
    auto response = http::post_json_any_status(url, json::compact(body), {"Accept: application/json"});
    if (!response) return wrap(response.error(), "xbox live user token");
    if (response->status >= 400) return fail(http::status_error(response->status, url).context("xbox live user token"));
    auto token = parse_xbox_token(response->body);
    if (!token) return wrap(token.error(), "xbox live user token");
    return token;
}

Result<XboxToken> xsts_token(const XboxToken& user_token) {
    const std::string url = platform::service_base("XSTS_BASE", XSTS_BASE_DEFAULT) + "/xsts/authorize";
    json::Ordered properties = json::Ordered::object();
    properties["SandboxId"] = "RETAIL";
    properties["UserTokens"] = json::Ordered::array({user_token.token});
    json::Ordered body = json::Ordered::object();
    body["Properties"] = std::move(properties);
    body["RelyingParty"] = "rp://api.minecraftservices.com/";
    body["TokenType"] = "JWT";
    auto response = http::post_json_any_status(url, json::compact(body), {"Accept: application/json"});
    if (!response) return wrap(response.error(), "xbox live authorization");
    if (response->status >= 400) {
        if (auto xerr = xerr_of(response->body)) {
            if (auto plain = xsts_refusal(*xerr)) return fail(std::move(*plain));
            return fail(Error(fmt::format("XErr {}", *xerr)).context("xbox live authorization"));
        }
        return fail(http::status_error(response->status, url).context("xbox live authorization"));
    }
    auto token = parse_xbox_token(response->body);
    if (!token) return wrap(token.error(), "xbox live authorization");
    // Both tokens must speak for the same Xbox user, or the identity token below is forged.
    if (token->user_hash != user_token.user_hash) {
        return fail("xbox live authorization: the XSTS token is for another user than the user token");
    }
    return token;
}

Result<GameToken> login_with_xbox(const XboxToken& xsts) {
    const std::string url = services_base() + "/authentication/login_with_xbox";
    json::Ordered body = json::Ordered::object();
    body["identityToken"] = fmt::format("XBL3.0 x={};{}", xsts.user_hash, xsts.token);
    auto response = http::post_json_any_status(url, json::compact(body), {"Accept: application/json"});
    if (!response) return wrap(response.error(), "minecraft login");
    if (response->status == 403) return fail(std::string(NOT_PERMITTED));
    if (response->status >= 400) return fail(http::status_error(response->status, url).context("minecraft login"));
    auto token = json::read(response->body, [](const json::Value& value) -> Result<GameToken> {
        auto root = QUILL_TRY(json::Object::of(value));
        auto access = QUILL_TRY(root.string("access_token"));
        auto expires = QUILL_TRY(root.i64("expires_in"));
        return GameToken{std::move(access), expires};
    });
    if (!token) return wrap(token.error(), "minecraft login");
    return token;
}

Status check_game_ownership(std::string_view game_token) {
    const std::string url = services_base() + "/entitlements/mcstore";
    auto response = http::get_any_status(url, bearer(game_token));
    if (!response) return wrap(response.error(), "minecraft entitlements");
    if (response->status >= 400) {
        return fail(http::status_error(response->status, url).context("minecraft entitlements"));
    }
    auto owned = json::read(response->body, [](const json::Value& value) -> Result<bool> {
        auto root = QUILL_TRY(json::Object::of(value));
        auto items = QUILL_TRY(root.optional_array("items"));
        if (items == nullptr) return false;
        for (std::size_t i = 0; i < items->size(); ++i) {
            auto item = QUILL_TRY(json::Object::of((*items)[i], root.element_path("items", i)));
            auto name = QUILL_TRY(item.string("name"));
            if (name == "product_minecraft" || name == "game_minecraft") return true;
        }
        return false;
    });
    if (!owned) return wrap(owned.error(), "minecraft entitlements");
    if (!*owned) return fail(std::string(NO_GAME));
    return {};
}

Result<GameProfile> fetch_game_profile(std::string_view game_token) {
    const std::string url = services_base() + "/minecraft/profile";
    auto response = http::get_any_status(url, bearer(game_token));
    if (!response) return wrap(response.error(), "minecraft profile");
    if (response->status == 404) return fail(std::string(NO_PROFILE));
    if (response->status >= 400) return fail(http::status_error(response->status, url).context("minecraft profile"));
    auto profile = json::read(response->body, [](const json::Value& value) -> Result<GameProfile> {
        auto root = QUILL_TRY(json::Object::of(value));
        auto id = QUILL_TRY(root.string("id"));
        auto uuid = platform::Uuid::parse(id);
        if (!uuid) return fail("{}: not a UUID", root.key_path("id"));
        auto name = QUILL_TRY(root.string("name"));
        return GameProfile{*uuid, std::move(name)};
    });
    if (!profile) return wrap(profile.error(), "minecraft profile");
    return profile;
}

Result<GameToken> game_token_from_microsoft(std::string_view microsoft_access_token) {
    auto user = QUILL_TRY(xbox_user_token(microsoft_access_token));
    auto xsts = QUILL_TRY(xsts_token(user));
    return login_with_xbox(xsts);
}

Status session_join(std::string_view game_token, const platform::Uuid& profile, std::string_view server_hash) {
    const std::string url = platform::service_base("SESSION_BASE", SESSION_BASE_DEFAULT) + "/session/minecraft/join";
    auto sent = http::post_json(url, join_body(game_token, profile.to_simple(), server_hash));
    if (!sent) return wrap(sent.error(), "minecraft session join");
    return {};
}

}  // namespace quill::auth
