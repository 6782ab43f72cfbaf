/*
 * Adds the account and sign-in subcommands: one-shot sign-ins that print an account report,
 * session joins against a Yggdrasil auth server or the Microsoft services, a skin lookup, and the
 * `accounts` group that keeps signed-in accounts in the store at auth::accounts_path(). Each door
 * function declares its options through Commands::add, and the filled option struct is handed to
 * its run_ handler once parsing is done. Handlers that change the store open it through
 * LockedAccounts, change the list and then save through the same object before reporting. Reports
 * go to standard output and codes, notes and the countdown to standard error, so standard output
 * carries the report alone.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include <fmt/core.h>

#include "auth/account.hpp"
#include "auth/account_store.hpp"
#include "auth/microsoft.hpp"
#include "auth/sign_in.hpp"
#include "auth/skin.hpp"
#include "auth/yggdrasil.hpp"
#include "main/commands.hpp"
#include "platform/json.hpp"
#include "platform/try.hpp"
#include "platform/uuid.hpp"

namespace quill::cli {

namespace {

struct OfflineOptions {
    std::string name;
};

// The report comes from auth::offline_account(NAME) alone; nothing here opens or writes the
// account store.
Status run_auth_offline(const OfflineOptions& options) {
    print_report(auth::account_report(auth::offline_account(options.name)));
    return {};
}

struct YggdrasilOptions {
    std::string authserver;
    std::string username;
    std::optional<std::string> password;
};

// One sign-in whose account is printed but never stored; an absent --password reaches
// yggdrasil_sign_in as std::nullopt.
Status run_auth_yggdrasil(const YggdrasilOptions& options) {
    auto account = QUILL_TRY(auth::yggdrasil_sign_in(options.authserver, options.username, options.password));
    print_report(auth::account_report(account));
    return {};
}

// Shared by auth-yggdrasil-join and microsoft-join; inside this unnamed namespace it hides the
// JoinOptions of commands.hpp, which is a different struct.
struct JoinOptions {
    std::string authserver;  // auth-yggdrasil-join only
    std::string access_token;
    std::string selected_profile;
    std::string server_id;
};

// An error from yggdrasil_join returns early through QUILL_TRY, so "join ok" is printed only after
// the join succeeded.
Status run_auth_yggdrasil_join(const JoinOptions& options) {
    QUILL_TRY(
        auth::yggdrasil_join(options.authserver, options.access_token, options.selected_profile, options.server_id));
    print_line("join ok");
    return {};
}

// Takes the same positionals as the Yggdrasil join but no AUTHSERVER: options.authserver is never
// set for this command and is not read here.
Status run_microsoft_join(const JoinOptions& options) {
    QUILL_TRY(auth::services_join(options.access_token, options.selected_profile, options.server_id));
    print_line("microsoft join ok");
    return {};
}

// The token, profile and server id of a join; the server id is a signed hash that may start with "-".
void add_join_positionals(Commands& commands, CLI::App* command, JoinOptions& options) {
    // Declared in this order, so the three positionals are filled left to right from the command
    // line.
    command->add_option("ACCESS_TOKEN", options.access_token)->required();
    command->add_option("SELECTED_PROFILE", options.selected_profile)->required();
    command->add_option("SERVER_ID", options.server_id)->required();
    // Without this a SERVER_ID such as -7c9d... would be parsed as an unknown option instead of
    // the third positional.
    commands.allow_dash_values(command);
}

struct DeviceOptions {
    std::string client_id;
};

// Only starts the device flow: it prints the user code, the link and the timing but never polls,
// so no account results; `accounts add-microsoft` is the command that completes the sign-in.
Status run_auth_microsoft_device(const DeviceOptions& options) {
    auto code = QUILL_TRY(auth::request_device_code(options.client_id));
    print_line(fmt::format("user code: {}", code.user_code));
    print_line(fmt::format("open: {}", code.verification_uri));
    print_line(fmt::format("expires in {}s (poll every {}s)", code.expires_in, code.interval));
    return {};
}

struct SkinOptions {
    std::string uuid;
};

Status run_skin_fetch(const SkinOptions& options) {
    // A malformed UUID fails here, before fetch_skin is called.
    auto uuid = QUILL_TRY(platform::Uuid::parse(options.uuid));
    auto skin = QUILL_TRY(auth::fetch_skin(uuid));
    print_report(platform::json::pretty(auth::to_json(skin)));
    return {};
}

// One line on a terminal, redrawn in place while the sign-in is awaited.
class WaitLine {
public:
    // Redrawing needs cursor control, so when stderr is not a terminal show() prints nothing and a
    // redirected log gets no escape sequences.
    WaitLine() : terminal_(::isatty(STDERR_FILENO) != 0) {}
    // Clears the line only if show() ever drew it: "\r\033[K" returns to column 0 and erases to
    // the end, so the next message does not land after the countdown.
    ~WaitLine() {
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
    }
    // Not copyable: a copy that had drawn would clear the same line a second time on destruction.
    WaitLine(const WaitLine&) = delete;
    WaitLine& operator=(const WaitLine&) = delete;

    // Each call rewrites the whole line in place; for example left = 125 s gives 125 / 60 = 2 and
    // 125 % 60 = 5, shown as "2:05 left".
    void show(std::chrono::seconds left) {
        if (!terminal_) return;
        const auto s = left.count();
        fmt::print(stderr, "\r\033[Kwaiting for the sign-in in the browser ({}:{:02} left)", s / 60, s % 60);
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    // Fixed at construction from isatty; show() checks it on every call.
    bool terminal_;
    // Set by the first show() that printed; read only by the destructor.
    bool drawn_ = false;
};

// Stores the account (replacing one of the same name) and prints its summary.
Status store_and_report(auth::StoredAccount account) {
    // The list that put() changes is the one this LockedAccounts object loaded, and save() writes
    // it back through the same object.
    auto locked = QUILL_TRY(auth::LockedAccounts::open(auth::accounts_path()));
    // Summary and name are taken before the account is moved into put().
    const std::string summary = platform::json::pretty(auth::account_summary(account));
    const std::string name = account.name;
    // True when an account of the same name was there and has been replaced; the note about it is
    // printed only after save() succeeded.
    const bool replaced = locked.list().put(std::move(account));
    QUILL_TRY(locked.save());
    if (replaced) print_diagnostic(fmt::format("replaced the stored account {}", name));
    print_report(summary);
    return {};
}

// --client-id, else the setting QUILL_MICROSOFT_CLIENT_ID.
std::optional<std::string> microsoft_client_id(const std::optional<std::string>& option) {
    // An empty --client-id counts as absent and so does an empty variable: --client-id "" with
    // QUILL_MICROSOFT_CLIENT_ID=abc gives "abc"; with neither set the result is nullopt.
    if (option && !option->empty()) return option;
    const char* env = std::getenv("QUILL_MICROSOFT_CLIENT_ID");
    if (env != nullptr && *env != '\0') return std::string(env);
    return std::nullopt;
}

struct AddMicrosoftOptions {
    std::optional<std::string> client_id;
};

Status run_accounts_add_microsoft(const AddMicrosoftOptions& options) {
    // A missing id is a usage error caught after parsing; this only keeps the handler whole.
    const auto chosen = microsoft_client_id(options.client_id);
    if (!chosen) return fail("an application (client) id is needed");
    const std::string& client_id = *chosen;
    // A broken or exposed account file is reported before the user goes through the sign-in.
    QUILL_TRY(auth::load_accounts(auth::accounts_path()));
    auto code = QUILL_TRY(auth::request_device_code(client_id));
    // On standard error, so that standard output carries the report alone.
    print_diagnostic(fmt::format("user code: {}", code.user_code));
    print_diagnostic(fmt::format("open: {}", code.verification_uri));
    print_diagnostic(fmt::format("expires in {}s (poll every {}s)", code.expires_in, code.interval));
    // The immediately called lambda scopes WaitLine to the sign-in: its destructor clears the
    // countdown before the result is checked, so an error or the replacement note starts on a
    // clean line.
    auto account = QUILL_TRY([&] {
        WaitLine line;
        return auth::microsoft_sign_in(
            client_id, code, auth::steady_poll_clock(), [&line](std::chrono::seconds left) { line.show(left); },
            auth::unix_now());
    }());
    return store_and_report(std::move(account));
}

struct AddYggdrasilOptions {
    std::string authserver;
    std::string username;
    std::optional<std::string> password;
};

Status run_accounts_add_yggdrasil(const AddYggdrasilOptions& options) {
    const auto& password = options.password;
    // As with add-microsoft, a broken or exposed store fails here, before the password prompt or
    // any request.
    QUILL_TRY(auth::load_accounts(auth::accounts_path()));
    std::string secret;
    // A present but empty --password is used as given; only an absent one leads to the prompt.
    if (password) {
        secret = *password;
    } else {
        secret = QUILL_TRY(auth::prompt_password());
    }
    auto account = QUILL_TRY(auth::yggdrasil_account(options.authserver, options.username, secret));
    return store_and_report(std::move(account));
}

// Handlers without options still need a type for Commands::add to allocate and pass.
struct NoOptions {};

// The report is an object with the single key "accounts"; an empty store prints an empty array.
Status run_accounts_list(const NoOptions&) {
    auto list = QUILL_TRY(auth::load_accounts(auth::accounts_path()));
    auto accounts = platform::json::Ordered::array();
    for (const auto& account : list.accounts) accounts.push_back(auth::account_summary(account));
    platform::json::Ordered report = platform::json::Ordered::object();
    report["accounts"] = std::move(accounts);
    print_report(platform::json::pretty(report));
    return {};
}

struct AccountNameOptions {
    std::string name;
};

// remove() returning false means no account has that name: the error is returned and the file is
// not saved.
Status run_accounts_remove(const AccountNameOptions& options) {
    const std::string& name = options.name;
    auto locked = QUILL_TRY(auth::LockedAccounts::open(auth::accounts_path()));
    if (!locked.list().remove(name)) return fail(auth::no_such_account(name));
    QUILL_TRY(locked.save());
    print_line(fmt::format("removed: {}", name));
    return {};
}

Status run_accounts_refresh(const AccountNameOptions& options) {
    const std::string& name = options.name;
    auto locked = QUILL_TRY(auth::LockedAccounts::open(auth::accounts_path()));
    // A pointer into the locked list, so what refresh_account changes in it is what save() writes.
    auto* account = locked.list().find(name);
    if (account == nullptr) return fail(auth::no_such_account(name));
    auto changed = QUILL_TRY(auth::refresh_account(*account, auth::unix_now()));
    // Saved only when refresh_account reports a change; the summary below is printed in both
    // cases.
    if (changed) {
        QUILL_TRY(locked.save());
    } else {
        print_diagnostic("the server still accepts the stored token: nothing to refresh");
    }
    print_report(platform::json::pretty(auth::account_summary(*account)));
    return {};
}

}  // namespace

void add_accounts(Commands& commands) {
    // Created directly on the app rather than through Commands::add, so the group sets no handler;
    // a run naming only `accounts` leaves chosen() empty.
    CLI::App* accounts = commands.app().add_subcommand(
        "accounts", "已保存的账号（微软 / 第三方 Yggdrasil），供 login-play --account 使用");

    auto [microsoft, microsoft_options] =
        commands.add(*accounts, "add-microsoft", "微软账号登录（device code）并保存", run_accounts_add_microsoft);
    microsoft->add_option("--client-id", microsoft_options.client_id,
                          "OAuth 应用（客户端）ID；省略则取 QUILL_MICROSOFT_CLIENT_ID");
    // Runs once add-microsoft's options are parsed, so a missing id is a usage error before any
    // request; the captured reference stays valid because the options live in the shared_ptr that
    // the command's callback holds.
    microsoft->parse_complete_callback([&client_id = microsoft_options.client_id] {
        if (!microsoft_client_id(client_id)) {
            throw CLI::ValidationError("--client-id",
                                       "an application (client) id is needed: pass --client-id ID or set "
                                       "QUILL_MICROSOFT_CLIENT_ID (the README says how to register one)");
        }
    });

    auto [yggdrasil, yggdrasil_options] =
        commands.add(*accounts, "add-yggdrasil", "第三方 Yggdrasil 登录并保存", run_accounts_add_yggdrasil);
    yggdrasil->add_option("AUTHSERVER", yggdrasil_options.authserver)->required();
    yggdrasil->add_option("USERNAME", yggdrasil_options.username)->required();
    // When omitted, run_accounts_add_yggdrasil prompts for the password.
    yggdrasil->add_option("--password", yggdrasil_options.password, "密码（省略则提示输入）");

    // `list` takes no options, so its returned command and options are not kept.
    commands.add(*accounts, "list", "列出已保存的账号（不含令牌）", run_accounts_list);

    auto [remove, remove_options] = commands.add(*accounts, "remove", "删除已保存的账号", run_accounts_remove);
    remove->add_option("NAME", remove_options.name, "玩家名")->required();

    auto [refresh, refresh_options] = commands.add(*accounts, "refresh", "刷新已保存账号的令牌", run_accounts_refresh);
    refresh->add_option("NAME", refresh_options.name, "玩家名")->required();
}

void add_auth_offline(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "auth-offline", "离线登录（生成离线 UUID）", run_auth_offline);
    command->add_option("NAME", options.name)->required();
}

void add_auth_yggdrasil(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "auth-yggdrasil", "第三方 Yggdrasil 登录", run_auth_yggdrasil);
    command->add_option("AUTHSERVER", options.authserver)->required();
    command->add_option("USERNAME", options.username)->required();
    command->add_option("--password", options.password, "密码（省略则提示输入）");
}

void add_auth_yggdrasil_join(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "auth-yggdrasil-join",
                     "第三方会话验证（join：通知 authserver 该账号正在加入某服务器）", run_auth_yggdrasil_join);
    // Declared before the shared positionals, so AUTHSERVER is the first argument on the command
    // line.
    command->add_option("AUTHSERVER", options.authserver)->required();
    add_join_positionals(commands, command, options);
}

void add_microsoft_join(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "microsoft-join", "正版账号进服会话验证（join）", run_microsoft_join);
    add_join_positionals(commands, command, options);
}

void add_auth_microsoft_device(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "auth-microsoft-device",
                                           "微软 device code 登录（显示用户码与验证地址）", run_auth_microsoft_device);
    // Required here, unlike add-microsoft, which also accepts QUILL_MICROSOFT_CLIENT_ID.
    command->add_option("--client-id", options.client_id, "OAuth 客户端 ID")->required();
}

void add_skin_fetch(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "skin-fetch", "获取正版皮肤纹理属性", run_skin_fetch);
    command->add_option("UUID", options.uuid)->required();
}

}  // namespace quill::cli
