#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/account.hpp"
#include "platform/error.hpp"

namespace quill::auth {

struct YggdrasilProfile {
    std::string id;
    std::string name;
};

struct YggdrasilAuth {
    std::string access_token;
    std::string client_token;
    std::optional<YggdrasilProfile> selected_profile;
};

// The authenticate request body: members sorted by key, compact.
std::string yggdrasil_authenticate_body(std::string_view username, std::string_view password,
                                        std::string_view client_token);
// The join request body: accessToken, selectedProfile, serverId, compact.
std::string join_body(std::string_view access_token, std::string_view selected_profile, std::string_view server_id);
// The base with every trailing '/' removed, then '/' and the path.
std::string yggdrasil_url(std::string_view authserver, std::string_view path);

Result<YggdrasilAuth> parse_yggdrasil_auth(std::string_view body);

Result<YggdrasilAuth> yggdrasil_authenticate(std::string_view authserver, std::string_view username,
                                             std::string_view password, std::string_view client_token);
Result<Account> yggdrasil_login(std::string_view authserver, std::string_view username, std::string_view password,
                                std::string_view client_token);
Status yggdrasil_join(std::string_view authserver, std::string_view access_token, std::string_view selected_profile,
                      std::string_view server_id);

// POST {authserver}/validate: true when the server still accepts the token pair (204),
// false when it refuses it (403). Other statuses fail with "yggdrasil validate".
Result<bool> yggdrasil_validate(std::string_view authserver, std::string_view access_token,
                                std::string_view client_token);
// POST {authserver}/refresh: a new access token for the pair. The profile may be absent. A
// refused pair (401, 403) fails with a hint to sign in again.
Result<YggdrasilAuth> yggdrasil_refresh(std::string_view authserver, std::string_view access_token,
                                        std::string_view client_token);

// A fresh client token: a random version-4 UUID as 32 lower-case hex digits.
std::string new_client_token();

// The sign-in of `auth-yggdrasil` and `login-play --authserver`: the password is `password`
// or, when absent, `prompt_password()`; the client token is new on every call.
Result<Account> yggdrasil_sign_in(std::string_view authserver, std::string_view username,
                                  const std::optional<std::string>& password);

// Writes "password: " to standard error and reads one line from standard input with white space
// trimmed. On a terminal the typed text is not echoed.
Result<std::string> prompt_password();

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string trim_unicode_space(std::string_view text);

}  // namespace quill::auth
