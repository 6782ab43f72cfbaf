#include "auth/sign_in.hpp"

#include <algorithm>
#include <chrono>

#include "auth/xbox.hpp"
#include "auth/yggdrasil.hpp"
#include "platform/try.hpp"

namespace quill::auth {

namespace {

// Unix seconds `lifetime` from `now`, without overflowing on a wild service answer.
std::int64_t expiry_after(std::int64_t now, std::int64_t lifetime) {
    constexpr std::int64_t MAX_LIFETIME = 10LL * 365 * 24 * 3600;
    return now + std::clamp<std::int64_t>(lifetime, 0, MAX_LIFETIME);
}

Status refresh_microsoft(StoredAccount& account, std::int64_t now) {
    auto microsoft = QUILL_TRY(refresh_microsoft_token(account.client_id, account.refresh_token));
    auto game = QUILL_TRY(game_token_from_microsoft(microsoft.access_token));
    account.access_token = std::move(game.access_token);
    account.expires_at = expiry_after(now, game.expires_in);
    // Microsoft may rotate the refresh token; the old one can stop working.
    account.refresh_token = std::move(microsoft.refresh_token);
    return {};
}

Result<bool> refresh_yggdrasil(StoredAccount& account) {
    auto valid = QUILL_TRY(yggdrasil_validate(account.authserver, account.access_token, account.client_token));
    if (valid) return false;
    auto fresh = QUILL_TRY(yggdrasil_refresh(account.authserver, account.access_token, account.client_token));
    account.access_token = std::move(fresh.access_token);
    account.client_token = std::move(fresh.client_token);
    // The name stays what the account is stored under, whatever profile the refresh names.
    return true;
}

}  // namespace

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<StoredAccount> microsoft_account(std::string_view client_id, const MicrosoftToken& token, std::int64_t now) {
    auto game = QUILL_TRY(game_token_from_microsoft(token.access_token));
    QUILL_TRY(check_game_ownership(game.access_token));
    auto profile = QUILL_TRY(fetch_game_profile(game.access_token));
    StoredAccount account;
    account.name = std::move(profile.name);
    account.uuid = profile.id;
    account.kind = StoredKind::Microsoft;
    account.access_token = std::move(game.access_token);
    account.expires_at = expiry_after(now, game.expires_in);
    account.client_id = std::string(client_id);
    account.refresh_token = token.refresh_token;
    return account;
}

Result<StoredAccount> microsoft_sign_in(std::string_view client_id, const DeviceCode& code, PollClock& clock,
                                        const PollProgress& progress, std::int64_t now) {
    auto token = QUILL_TRY(poll_device_token(client_id, code, clock, progress));
    return microsoft_account(client_id, token, now);
}

Result<StoredAccount> yggdrasil_account(std::string_view authserver, std::string_view username,
                                        std::string_view password) {
    auto signed_in = QUILL_TRY(yggdrasil_login(authserver, username, password, new_client_token()));
    const auto& third_party = std::get<ThirdParty>(signed_in.kind);
    StoredAccount account;
    account.name = signed_in.name;
    account.uuid = signed_in.uuid;
    account.kind = StoredKind::Yggdrasil;
    account.access_token = signed_in.access_token;
    account.authserver = third_party.authserver;
    account.client_token = third_party.client_token;
    return account;
}

Result<bool> refresh_account(StoredAccount& account, std::int64_t now) {
    if (account.kind == StoredKind::Yggdrasil) return refresh_yggdrasil(account);
    QUILL_TRY(refresh_microsoft(account, now));
    return true;
}

Result<bool> refresh_if_expired(StoredAccount& account, std::int64_t now) {
    if (account.kind == StoredKind::Yggdrasil) return refresh_yggdrasil(account);
    if (account.expires_at && *account.expires_at > now + EXPIRY_MARGIN_SECONDS) return false;
    QUILL_TRY(refresh_microsoft(account, now));
    return true;
}

}  // namespace quill::auth
