#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account.hpp"
#include "platform/error.hpp"

namespace quill::auth {

// A progress line for the user (it belongs on standard error, without line break). Text from
// services and files is in it, so the caller prints it through its safe-text printer.
using ProgressLine = std::function<void(std::string_view line)>;

// The two session services a join can go to.
enum class JoinService {
    Yggdrasil,  // the authentication server the account signed in at
    Microsoft,  // the game vendor's session service (setting SESSION_BASE)
};

// One session join as decided, before it is sent.
struct JoinRequest {
    JoinService service = JoinService::Yggdrasil;
    std::string base;  // the authentication server as the user typed it, or the session service
    std::string access_token;
    platform::Uuid profile;
    std::string server_id;  // the login's server hash; empty when the server asked for none

    friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

// Sends a join: "yggdrasil join" or "minecraft session join" over the HTTPS client's error.
Status send_join(const JoinRequest& request);

// Who plays and which session join a login needs, made from one of the three ways a player
// comes: an offline name, a sign-in at a Yggdrasil authentication server (--authserver), or a
// stored account (--account). The login asks it twice: when the server sends an encryption
// request, and once the login is done.
class JoinPolicy {
public:
    // NAME with its offline UUID; no session join.
    static JoinPolicy offline(std::string_view name, ProgressLine progress = {});
    // Signs in at AUTHSERVER now (the password is prompted for when absent). Joins at the
    // encryption request; when the server never sends one (an offline-mode server), joins after
    // the login with no server id.
    static Result<JoinPolicy> yggdrasil(std::string_view authserver, std::string_view username,
                                        const std::optional<std::string>& password, ProgressLine progress = {});
    // The account stored under NAME in the account file at `path`. A token that has expired
    // by `now` (Unix seconds) or that its Yggdrasil server refuses is refreshed and stored
    // first. Joins at the encryption request only: a server that never asks checks no session.
    static Result<JoinPolicy> stored(const std::filesystem::path& path, std::string_view name, std::int64_t now,
                                     ProgressLine progress = {});

    // The player the login start names.
    const Account& account() const { return account_; }

    // The join an encryption request with `server_hash` needs; none for an offline player.
    std::optional<JoinRequest> join_at_encryption(std::string_view server_hash) const;
    // The join that follows a finished login; none unless the server never asked and the rule
    // of the sign-in says to join anyway.
    std::optional<JoinRequest> join_after_login() const;

    // The server asked for encryption: sends the join it needs and reports it.
    Status on_encryption_request(std::string_view server_hash);
    // The login is done: sends the join `join_after_login` names, if any, and reports it.
    Status after_login();

private:
    enum class Unasked { Skip, Join };
    JoinPolicy(Account account, Unasked unasked, ProgressLine progress)
        : account_(std::move(account)), unasked_(unasked), progress_(std::move(progress)) {}

    Status join(const JoinRequest& request);

    Account account_;
    Unasked unasked_;
    ProgressLine progress_;
    bool asked_ = false;
};

}  // namespace quill::auth
