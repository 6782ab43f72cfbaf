#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::auth {

enum class StoredKind { Microsoft, Yggdrasil };

// A signed-in account kept between runs, with what it takes to sign it in again.
struct StoredAccount {
    std::string name;  // the player name; accounts are looked up by it
    platform::Uuid uuid;
    StoredKind kind = StoredKind::Microsoft;
    std::string access_token;                // the game services' token, or the Yggdrasil access token
    std::optional<std::int64_t> expires_at;  // Unix seconds; Yggdrasil tokens carry no expiry
    // Microsoft
    std::string client_id;
    std::string refresh_token;
    // Yggdrasil
    std::string authserver;  // as the user typed it
    std::string client_token;

    friend bool operator==(const StoredAccount&, const StoredAccount&) = default;
};

struct AccountList {
    std::vector<StoredAccount> accounts;

    StoredAccount* find(std::string_view name);
    const StoredAccount* find(std::string_view name) const;
    // Replaces the account of the same name, or appends. True when one was replaced.
    bool put(StoredAccount account);
    bool remove(std::string_view name);
};

// The account for a login.
Account to_account(const StoredAccount& stored);

// "no stored account named "NAME" (see quill accounts list)", the name quoted as JSON text.
Error no_such_account(std::string_view name);

// What `accounts list` shows of an account: name, uuid, kind, service, expires_at (UTC text or
// null). Never a token.
platform::json::Ordered account_summary(const StoredAccount& stored);
// Unix seconds as "2026-01-02T03:04:05Z".
std::string utc_text(std::int64_t unix_seconds);

// Strict read of accounts.json text; the error is the JSON reader's detail.
Result<AccountList> parse_account_list(std::string_view text);
// The file form: pretty JSON, no trailing line break.
std::string account_list_json(const AccountList& list);

// HOME/.quill/accounts.json (.quill/accounts.json when HOME is not set).
std::filesystem::path accounts_path();

// Reads the account file. A missing file is an empty list. A file that other users may read or
// write is refused with a hint to fix its mode; one that does not parse is an error, never an
// empty list, so that nothing replaces it by accident.
Result<AccountList> load_accounts(const std::filesystem::path& path);

// The account file held for a change: an exclusive lock (on a ".lock" file beside it) from
// open() until destruction, so that two runs cannot lose each other's changes.
class LockedAccounts {
public:
    // Creates the directory (mode 0700) when needed, takes the lock (waiting a few seconds for
    // another run at most) and loads the file.
    static Result<LockedAccounts> open(const std::filesystem::path& path);

    LockedAccounts(LockedAccounts&& other) noexcept;
    LockedAccounts& operator=(LockedAccounts&&) = delete;
    LockedAccounts(const LockedAccounts&) = delete;
    ~LockedAccounts();

    AccountList& list() { return list_; }
    // Replaces the file atomically with mode 0600, following a symlink to its target.
    Status save() const;

private:
    LockedAccounts(std::filesystem::path path, int lock_fd, AccountList list)
        : path_(std::move(path)), lock_fd_(lock_fd), list_(std::move(list)) {}
    std::filesystem::path path_;
    int lock_fd_ = -1;
    AccountList list_;
};

}  // namespace quill::auth
