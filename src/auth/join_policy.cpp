#include "auth/join_policy.hpp"

#include <fmt/core.h>

#include "auth/account_store.hpp"
#include "auth/sign_in.hpp"
#include "auth/skin.hpp"
#include "auth/xbox.hpp"
#include "auth/yggdrasil.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::auth {

Status send_join(const JoinRequest& request) {
    if (request.service == JoinService::Microsoft) {
        return session_join(request.access_token, request.profile, request.server_id);
    }
    return yggdrasil_join(request.base, request.access_token, request.profile.to_simple(), request.server_id);
}

JoinPolicy JoinPolicy::offline(std::string_view name, ProgressLine progress) {
    return JoinPolicy(offline_account(name), Unasked::Skip, std::move(progress));
}

Result<JoinPolicy> JoinPolicy::yggdrasil(std::string_view authserver, std::string_view username,
                                         const std::optional<std::string>& password, ProgressLine progress) {
    auto account = QUILL_TRY(yggdrasil_sign_in(authserver, username, password));
    return JoinPolicy(std::move(account), Unasked::Join, std::move(progress));
}

Result<JoinPolicy> JoinPolicy::stored(const std::filesystem::path& path, std::string_view name, std::int64_t now,
                                      ProgressLine progress) {
    auto locked = QUILL_TRY(LockedAccounts::open(path));
    auto* account = locked.list().find(name);
    if (account == nullptr) return fail(no_such_account(name));
    auto changed = QUILL_TRY(refresh_if_expired(*account, now));
    if (changed) QUILL_TRY(locked.save());
    return JoinPolicy(to_account(*account), Unasked::Skip, std::move(progress));
}

std::optional<JoinRequest> JoinPolicy::join_at_encryption(std::string_view server_hash) const {
    if (const auto* third_party = std::get_if<ThirdParty>(&account_.kind)) {
        return JoinRequest{JoinService::Yggdrasil, third_party->authserver, account_.access_token, account_.uuid,
                           std::string(server_hash)};
    }
    if (std::holds_alternative<Microsoft>(account_.kind)) {
        return JoinRequest{JoinService::Microsoft, platform::service_base("SESSION_BASE", SESSION_BASE_DEFAULT),
                           account_.access_token, account_.uuid, std::string(server_hash)};
    }
    return std::nullopt;
}

std::optional<JoinRequest> JoinPolicy::join_after_login() const {
    if (asked_ || unasked_ == Unasked::Skip) return std::nullopt;
    return join_at_encryption("");
}

Status JoinPolicy::on_encryption_request(std::string_view server_hash) {
    asked_ = true;
    auto request = join_at_encryption(server_hash);
    if (!request) return {};
    return join(*request);
}

Status JoinPolicy::after_login() {
    auto request = join_after_login();
    if (!request) return {};
    return join(*request);
}

Status JoinPolicy::join(const JoinRequest& request) {
    QUILL_TRY(send_join(request));
    if (progress_) progress_(fmt::format("已向 {} 发送会话验证（join）", request.base));
    return {};
}

}  // namespace quill::auth
