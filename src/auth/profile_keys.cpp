#include "auth/profile_keys.hpp"

#include <ctime>
#include <optional>

#include <fmt/core.h>

#include "platform/base64.hpp"
#include "platform/decimal.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/rsa.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::auth {

namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr std::string_view SERVICES_BASE_DEFAULT = "https://api.minecraftservices.com";

// Two or four digits at `at` (the caller checked the length).
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

Result<std::int64_t> parse_iso8601_ms(std::string_view text) {
    auto bad = [&] { return fail(ErrorKind::Malformed, "not an ISO-8601 time: {}", text); };
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return bad();
    }
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return bad();
    }
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (at < text.size() && text[at] == '.') {
        std::int64_t scale = 100;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            millis += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    std::int64_t offset_minutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
        if (!oh || !om) return bad();
        offset_minutes = (*oh * 60 + *om) * (text[at] == '+' ? 1 : -1);
        at += 6;
    } else {
        return bad();
    }
    if (at != text.size()) return bad();
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    const std::int64_t seconds = ::timegm(&parts);
    return (seconds - offset_minutes * 60) * 1000 + millis;
}

Result<ProfileKeys> parse_profile_keys(std::string_view text) {
    return json::read(text, [](const json::Value& value) -> Result<ProfileKeys> {
        auto root = QUILL_TRY(json::Object::of(value));
        auto pair = QUILL_TRY(root.object("keyPair"));
        ProfileKeys keys;
        auto private_key = platform::pem_der(QUILL_TRY(pair.string("privateKey")));
        if (!private_key) return fail("{}: {}", pair.key_path("privateKey"), private_key.error().message());
        keys.private_key = std::move(*private_key);
        auto public_key = platform::pem_der(QUILL_TRY(pair.string("publicKey")));
        if (!public_key) return fail("{}: {}", pair.key_path("publicKey"), public_key.error().message());
        keys.public_key = std::move(*public_key);
        auto signature = platform::base64_decode(QUILL_TRY(root.string("publicKeySignatureV2")));
        if (!signature) return fail("{}: {}", root.key_path("publicKeySignatureV2"), signature.error().message());
        keys.key_signature = std::move(*signature);
        auto expires = parse_iso8601_ms(QUILL_TRY(root.string("expiresAt")));
        if (!expires) return fail("{}: {}", root.key_path("expiresAt"), expires.error().message());
        keys.expires_at_ms = *expires;
        return keys;
    });
}

Result<ProfileKeys> fetch_profile_keys(std::string_view game_token) {
    const std::string url = platform::service_base("SERVICES_BASE", SERVICES_BASE_DEFAULT) + "/player/certificates";
    auto response = http::post_json_any_status(
        url, "", {"Accept: application/json", fmt::format("Authorization: Bearer {}", game_token)});
    if (!response) return wrap(response.error(), "player certificates");
    if (response->status >= 400) {
        return fail(http::status_error(response->status, url).context("player certificates"));
    }
    auto keys = parse_profile_keys(response->body);
    if (!keys) return wrap(keys.error(), "player certificates");
    return keys;
}

}  // namespace quill::auth
