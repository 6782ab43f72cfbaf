#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_store.hpp"
#include "auth/microsoft.hpp"
#include "platform/error.hpp"

namespace quill::auth {

// A game token this close to its expiry is refreshed before a login rather than used.
inline constexpr std::int64_t EXPIRY_MARGIN_SECONDS = 60;

// Unix seconds now.
std::int64_t unix_now();

// From a Microsoft token to a stored account: Xbox Live, XSTS, the game token, the ownership
// check and the profile. `now` (Unix seconds) dates the game token's expiry.
Result<StoredAccount> microsoft_account(std::string_view client_id, const MicrosoftToken& token, std::int64_t now);

// The whole device-code sign-in after the code was shown: poll, then `microsoft_account`.
Result<StoredAccount> microsoft_sign_in(std::string_view client_id, const DeviceCode& code, PollClock& clock,
                                        const PollProgress& progress, std::int64_t now);

// Yggdrasil authenticate with a new client token, as a stored account.
Result<StoredAccount> yggdrasil_account(std::string_view authserver, std::string_view username,
                                        std::string_view password);

// Microsoft: the refresh-token grant, then the Xbox Live, XSTS and game token steps again.
// Yggdrasil: /validate, then /refresh when the server no longer accepts the token.
// True when the record changed (and should be stored).
Result<bool> refresh_account(StoredAccount& account, std::int64_t now);

// Before a login: a Microsoft account whose game token has expired (or expires within the
// margin) is refreshed; a Yggdrasil account is validated and refreshed when refused.
// True when the record changed.
Result<bool> refresh_if_expired(StoredAccount& account, std::int64_t now);

}  // namespace quill::auth
