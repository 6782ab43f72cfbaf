#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quill::auth {

// RFC 8628 device authorization response.
struct DeviceCode {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::int64_t expires_in = 0;
    std::int64_t interval = 0;
};

constexpr std::string_view MICROSOFT_BASE_DEFAULT = "https://login.microsoftonline.com";
constexpr std::string_view SERVICES_BASE_DEFAULT = "https://api.minecraftservices.com";

Result<DeviceCode> parse_device_code(std::string_view body);

// The tokens of a finished Microsoft sign-in.
struct MicrosoftToken {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
};

// Time as the device-code poll sees it; tests pass one that does not really sleep.
class PollClock {
public:
    virtual ~PollClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::seconds duration) = 0;
};
PollClock& steady_poll_clock();

// Told how long the device code has left before each wait.
using PollProgress = std::function<void(std::chrono::seconds remaining)>;

// The scope every Microsoft token of this program is asked for.
inline constexpr std::string_view MICROSOFT_SCOPE = "XboxLive.signin offline_access";

// RFC 8628 device access token polling: waits `interval` before each poll, keeps waiting on
// authorization_pending, adds 5 s to the interval on slow_down, and fails on a refusal, on an
// expired code and at the code's deadline. Nothing else is retried.
Result<MicrosoftToken> poll_device_token(std::string_view client_id, const DeviceCode& code, PollClock& clock,
                                         const PollProgress& progress = {});

// OAuth 2.0 refresh-token grant (RFC 6749 section 6) for a stored sign-in.
Result<MicrosoftToken> refresh_microsoft_token(std::string_view client_id, std::string_view refresh_token);

// POSTs the device authorization form for consumer accounts (setting MICROSOFT_BASE).
Result<DeviceCode> request_device_code(std::string_view client_id);
// POSTs the session join to the vendor's services (setting SERVICES_BASE).
Status services_join(std::string_view access_token, std::string_view selected_profile, std::string_view server_id);

}  // namespace quill::auth
