#include "auth/microsoft.hpp"

#include "auth/yggdrasil.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/settings.hpp"

namespace quill::auth {

namespace json = platform::json;

Result<DeviceCode> parse_device_code(std::string_view body) {
    return json::read(body, [](const json::Value& value) -> Result<DeviceCode> {
        auto root = json::Object::of(value);
        if (!root) return fail(root.error());
        DeviceCode out;
        for (auto [key, field] : {std::pair{"device_code", &out.device_code}, std::pair{"user_code", &out.user_code},
                                  std::pair{"verification_uri", &out.verification_uri}}) {
            auto text = root->string(key);
            if (!text) return fail(text.error());
            *field = std::move(*text);
        }
        for (auto [key, field] : {std::pair{"expires_in", &out.expires_in}, std::pair{"interval", &out.interval}}) {
            auto number = root->i64(key);
            if (!number) return fail(number.error());
            *field = *number;
        }
        return out;
    });
}

Result<DeviceCode> request_device_code(std::string_view client_id) {
    std::string url = platform::service_base("MICROSOFT_BASE", MICROSOFT_BASE_DEFAULT) +
                      "/consumers/oauth2/v2.0/devicecode";
    auto body = platform::http::post_form(
        url, {{"client_id", std::string(client_id)}, {"scope", "XboxLive.signin offline_access"}});
    if (!body) return wrap(body.error(), "microsoft devicecode");
    return parse_device_code(*body);
}

Status services_join(std::string_view access_token, std::string_view selected_profile,
                     std::string_view server_id) {
    std::string url = platform::service_base("SERVICES_BASE", SERVICES_BASE_DEFAULT) + "/session/join";
    auto sent = platform::http::post_json(url, join_body(access_token, selected_profile, server_id));
    if (!sent) return wrap(sent.error(), "minecraft session join");
    return {};
}

}  // namespace quill::auth
