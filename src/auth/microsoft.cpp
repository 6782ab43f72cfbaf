#include "auth/microsoft.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "auth/yggdrasil.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::auth {

namespace json = platform::json;

Result<DeviceCode> parse_device_code(std::string_view body) {
    return json::read(body, [](const json::Value& value) -> Result<DeviceCode> {
        auto root = QUILL_TRY(json::Object::of(value));
        DeviceCode out;
        for (auto [key, field] : {std::pair{"device_code", &out.device_code}, std::pair{"user_code", &out.user_code},
                                  std::pair{"verification_uri", &out.verification_uri}}) {
            *field = QUILL_TRY(root.string(key));
        }
        for (auto [key, field] : {std::pair{"expires_in", &out.expires_in}, std::pair{"interval", &out.interval}}) {
            *field = QUILL_TRY(root.i64(key));
        }
        return out;
    });
}

namespace {

// Bounds on what the service may ask for, so a bad answer cannot make the wait endless.
constexpr std::int64_t MAX_CODE_LIFETIME_SECONDS = 24 * 3600;
constexpr std::int64_t MAX_POLL_INTERVAL_SECONDS = 3600;
constexpr std::int64_t SLOW_DOWN_STEP_SECONDS = 5;

constexpr std::string_view DECLINED = "the sign-in was declined";
constexpr std::string_view CODE_EXPIRED = "the code expired before the sign-in was finished: start again";
constexpr std::string_view SIGN_IN_AGAIN =
    "the stored Microsoft sign-in has expired or was revoked: sign in again with quill accounts add-microsoft";

class SteadyPollClock final : public PollClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

std::string token_url() {
    return platform::service_base("MICROSOFT_BASE", MICROSOFT_BASE_DEFAULT) + "/consumers/oauth2/v2.0/token";
}

Result<MicrosoftToken> parse_token(std::string_view body) {
    return json::read(body, [](const json::Value& value) -> Result<MicrosoftToken> {
        auto root = QUILL_TRY(json::Object::of(value));
        MicrosoftToken out;
        auto access = QUILL_TRY(root.string("access_token"));
        auto refresh = QUILL_TRY(root.string("refresh_token"));
        auto expires = QUILL_TRY(root.i64("expires_in"));
        out.access_token = std::move(access);
        out.refresh_token = std::move(refresh);
        out.expires_in = expires;
        return out;
    });
}

// The RFC 6749 `error` code of a refused token request, when the body carries a plain one.
std::optional<std::string> oauth_error_code(std::string_view body) {
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    auto code = value->find("error");
    if (code == value->end() || !code->is_string()) return std::nullopt;
    const auto& text = code->get_ref<const std::string&>();
    // RFC 6749 error codes are printable ASCII without quotes or backslashes; anything else
    // is not shown.
    bool plain = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return c > 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (!plain) return std::nullopt;
    return text;
}

// A refused token request as an error: the OAuth code when there is one, else the status.
Error refusal(const platform::http::Response& response, const std::string& url) {
    if (auto code = oauth_error_code(response.body)) return Error(*code);
    return platform::http::status_error(response.status, url);
}

}  // namespace

PollClock& steady_poll_clock() {
    static SteadyPollClock clock;
    return clock;
}

Result<MicrosoftToken> poll_device_token(std::string_view client_id, const DeviceCode& code, PollClock& clock,
                                         const PollProgress& progress) {
    const std::string url = token_url();
    const platform::http::FormFields form = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                             {"client_id", std::string(client_id)},
                                             {"device_code", code.device_code}};
    const auto deadline =
        clock.now() + std::chrono::seconds(std::clamp<std::int64_t>(code.expires_in, 0, MAX_CODE_LIFETIME_SECONDS));
    // RFC 8628 section 3.5: without a usable interval the client waits 5 seconds.
    std::int64_t interval = code.interval > 0 ? std::min(code.interval, MAX_POLL_INTERVAL_SECONDS) : 5;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - clock.now());
        if (left.count() <= 0) return fail(std::string(CODE_EXPIRED));
        if (progress) progress(left);
        clock.sleep_for(std::chrono::seconds(interval));
        if (clock.now() >= deadline) return fail(std::string(CODE_EXPIRED));

        auto response = platform::http::post_form_any_status(url, form, {"Accept: application/json"});
        if (!response) return wrap(response.error(), "microsoft token");
        if (response->status < 400) {
            auto token = parse_token(response->body);
            if (!token) return wrap(token.error(), "microsoft token");
            return token;
        }
        auto error_code = oauth_error_code(response->body);
        if (error_code == "authorization_pending") continue;
        if (error_code == "slow_down") {
            interval = std::min(interval + SLOW_DOWN_STEP_SECONDS, MAX_POLL_INTERVAL_SECONDS);
            continue;
        }
        // Microsoft answers a refusal with authorization_declined; RFC 8628 names it access_denied.
        if (error_code == "authorization_declined" || error_code == "access_denied") return fail(std::string(DECLINED));
        if (error_code == "expired_token") return fail(std::string(CODE_EXPIRED));
        return fail(refusal(*response, url).context("microsoft token"));
    }
}

Result<MicrosoftToken> refresh_microsoft_token(std::string_view client_id, std::string_view refresh_token) {
    const std::string url = token_url();
    auto response = platform::http::post_form_any_status(url,
                                                         {{"client_id", std::string(client_id)},
                                                          {"grant_type", "refresh_token"},
                                                          {"refresh_token", std::string(refresh_token)},
                                                          {"scope", std::string(MICROSOFT_SCOPE)}},
                                                         {"Accept: application/json"});
    if (!response) return wrap(response.error(), "microsoft token refresh");
    if (response->status >= 400) {
        if (oauth_error_code(response->body) == "invalid_grant") return fail(std::string(SIGN_IN_AGAIN));
        return fail(refusal(*response, url).context("microsoft token refresh"));
    }
    auto token = parse_token(response->body);
    if (!token) return wrap(token.error(), "microsoft token refresh");
    return token;
}

Result<DeviceCode> request_device_code(std::string_view client_id) {
    std::string url =
        platform::service_base("MICROSOFT_BASE", MICROSOFT_BASE_DEFAULT) + "/consumers/oauth2/v2.0/devicecode";
    auto body = platform::http::post_form(
        url, {{"client_id", std::string(client_id)}, {"scope", std::string(MICROSOFT_SCOPE)}});
    if (!body) return wrap(body.error(), "microsoft devicecode");
    return parse_device_code(*body);
}

Status services_join(std::string_view access_token, std::string_view selected_profile, std::string_view server_id) {
    std::string url = platform::service_base("SERVICES_BASE", SERVICES_BASE_DEFAULT) + "/session/join";
    auto sent = platform::http::post_json(url, join_body(access_token, selected_profile, server_id));
    if (!sent) return wrap(sent.error(), "minecraft session join");
    return {};
}

}  // namespace quill::auth
