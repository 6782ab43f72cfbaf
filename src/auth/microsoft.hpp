#pragma once

#include <cstdint>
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

// POSTs the device authorization form for consumer accounts (setting MICROSOFT_BASE).
Result<DeviceCode> request_device_code(std::string_view client_id);
// POSTs the session join to the vendor's services (setting SERVICES_BASE).
Status services_join(std::string_view access_token, std::string_view selected_profile,
                     std::string_view server_id);

}  // namespace quill::auth
