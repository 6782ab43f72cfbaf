#include "auth/yggdrasil.hpp"

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/terminal.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace quill::auth {

namespace json = platform::json;

std::string yggdrasil_url(std::string_view authserver, std::string_view path) {
    while (!authserver.empty() && authserver.back() == '/') authserver.remove_suffix(1);
    return fmt::format("{}/{}", authserver, path);
}

std::string yggdrasil_authenticate_body(std::string_view username, std::string_view password,
                                        std::string_view client_token) {
    json::Ordered agent = json::Ordered::object();
    agent["name"] = "Minecraft";
    agent["version"] = 1;
    // Members in key order, as the servers' reference client writes them.
    json::Ordered body = json::Ordered::object();
    body["agent"] = std::move(agent);
    body["clientToken"] = client_token;
    body["password"] = password;
    body["requestUser"] = true;
    body["username"] = username;
    return json::compact(body);
}

std::string join_body(std::string_view access_token, std::string_view selected_profile, std::string_view server_id) {
    json::Ordered body = json::Ordered::object();
    body["accessToken"] = access_token;
    body["selectedProfile"] = selected_profile;
    body["serverId"] = server_id;
    return json::compact(body);
}

Result<YggdrasilAuth> parse_yggdrasil_auth(std::string_view body) {
    return json::read(body, [](const json::Value& value) -> Result<YggdrasilAuth> {
        auto root = QUILL_TRY(json::Object::of(value));
        YggdrasilAuth out;
        auto access = QUILL_TRY(root.string("accessToken"));
        auto client = QUILL_TRY(root.string("clientToken"));
        out.access_token = std::move(access);
        out.client_token = std::move(client);
        auto profile = QUILL_TRY(root.optional_object("selectedProfile"));
        if (profile) {
            auto id = QUILL_TRY(profile->string("id"));
            auto name = QUILL_TRY(profile->string("name"));
            out.selected_profile = YggdrasilProfile{std::move(id), std::move(name)};
        }
        return out;
    });
}

Result<YggdrasilAuth> yggdrasil_authenticate(std::string_view authserver, std::string_view username,
                                             std::string_view password, std::string_view client_token) {
    auto body = platform::http::post_json(yggdrasil_url(authserver, "authenticate"),
                                          yggdrasil_authenticate_body(username, password, client_token));
    if (!body) return wrap(body.error(), "yggdrasil authenticate");
    return parse_yggdrasil_auth(*body);
}

Result<Account> yggdrasil_login(std::string_view authserver, std::string_view username, std::string_view password,
                                std::string_view client_token) {
    auto auth = QUILL_TRY(yggdrasil_authenticate(authserver, username, password, client_token));
    if (!auth.selected_profile) return fail("no selected profile in yggdrasil response");
    const auto& profile = *auth.selected_profile;
    auto uuid = platform::Uuid::parse(profile.id);
    return Account{profile.name, uuid ? *uuid : offline_uuid(profile.name), auth.access_token,
                   ThirdParty{std::string(authserver), auth.client_token}};
}

Status yggdrasil_join(std::string_view authserver, std::string_view access_token, std::string_view selected_profile,
                      std::string_view server_id) {
    auto sent = platform::http::post_json(yggdrasil_url(authserver, "sessionserver/session/minecraft/join"),
                                          join_body(access_token, selected_profile, server_id));
    if (!sent) return wrap(sent.error(), "yggdrasil join");
    return {};
}

namespace {

std::string token_pair_body(std::string_view access_token, std::string_view client_token) {
    json::Ordered body = json::Ordered::object();
    body["accessToken"] = access_token;
    body["clientToken"] = client_token;
    return json::compact(body);
}

}  // namespace

Result<bool> yggdrasil_validate(std::string_view authserver, std::string_view access_token,
                                std::string_view client_token) {
    const std::string url = yggdrasil_url(authserver, "validate");
    auto response = platform::http::post_json_any_status(url, token_pair_body(access_token, client_token), {});
    if (!response) return wrap(response.error(), "yggdrasil validate");
    if (response->status >= 200 && response->status < 300) return true;
    // Servers refuse a stale token with 403 (the protocol's answer) or 401.
    if (response->status == 403 || response->status == 401) return false;
    return fail(platform::http::status_error(response->status, url).context("yggdrasil validate"));
}

Result<YggdrasilAuth> yggdrasil_refresh(std::string_view authserver, std::string_view access_token,
                                        std::string_view client_token) {
    const std::string url = yggdrasil_url(authserver, "refresh");
    auto response = platform::http::post_json_any_status(url, token_pair_body(access_token, client_token), {});
    if (!response) return wrap(response.error(), "yggdrasil refresh");
    if (response->status == 403 || response->status == 401) {
        return fail("the stored sign-in at {} is no longer valid: sign in again with quill accounts add-yggdrasil",
                    authserver);
    }
    if (response->status >= 400) {
        return fail(platform::http::status_error(response->status, url).context("yggdrasil refresh"));
    }
    auto auth = parse_yggdrasil_auth(response->body);
    if (!auth) return wrap(auth.error(), "yggdrasil refresh");
    return auth;
}

std::string new_client_token() { return platform::Uuid::random_v4().to_simple(); }

Result<Account> yggdrasil_sign_in(std::string_view authserver, std::string_view username,
                                  const std::optional<std::string>& password) {
    std::string secret;
    if (password) {
        secret = *password;
    } else {
        secret = QUILL_TRY(prompt_password());
    }
    return yggdrasil_login(authserver, username, secret, new_client_token());
}

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The UTF-8 sequence ending at the back of `text` (length 0 when there is none).
platform::Utf8Sequence last_sequence(std::string_view text) {
    for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
        const auto seq = platform::decode_utf8(text.substr(text.size() - len));
        if (seq.length == len) return seq;
    }
    return {};
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const auto seq = platform::decode_utf8(text);
        if (seq.length == 0 || !is_unicode_space(seq.code_point)) break;
        text.remove_prefix(seq.length);
    }
    while (!text.empty()) {
        const auto seq = last_sequence(text);
        if (seq.length == 0 || !is_unicode_space(seq.code_point)) break;
        text.remove_suffix(seq.length);
    }
    return std::string(text);
}

Result<std::string> prompt_password() {
    auto line = QUILL_TRY(platform::prompt_secret("password: "));
    return trim_unicode_space(line);
}

}  // namespace quill::auth
