#include <cstdint>
#include <optional>
#include <string>

#include "auth/account.hpp"
#include "auth/yggdrasil.hpp"
#include "main/commands.hpp"
#include "platform/json.hpp"
#include "protocol/login.hpp"
#include "protocol/play.hpp"

namespace quill::cli {

namespace {

struct LoginOfflineOptions {
    std::string address;
    std::string name;
    std::uint16_t port = 25565;
};

Status run_login_offline(const LoginOfflineOptions& options) {
    auto report = protocol::login_offline(options.address, options.port, options.name);
    if (!report) return fail(std::move(report.error()));
    print_report(platform::json::pretty(protocol::offline_login_json(*report)));
    return {};
}

struct LoginPlayOptions {
    std::string address;
    std::optional<std::string> name;
    std::optional<std::string> account;  // a stored account, instead of NAME
    std::uint16_t port = 25565;
    std::optional<std::string> authserver;
    std::optional<std::string> password;
};

Status run_login_play(const LoginPlayOptions& options) {
    const std::string name = options.name.value_or("");
    auth::Account account = auth::offline_account(name);
    protocol::SessionJoin join;
    bool joined = false;
    if (options.account) {
        // Joins at the encryption request only: a server that never asks checks no session.
        auto stored = stored_login(*options.account);
        if (!stored) return fail(std::move(stored.error()));
        account = std::move(stored->account);
        join = std::move(stored->join);
    } else if (options.authserver) {
        // A third-party account joins while the server waits for the encryption response.
        auto signed_in = auth::yggdrasil_sign_in(*options.authserver, name, options.password);
        if (!signed_in) return fail(std::move(signed_in.error()));
        account = std::move(*signed_in);
        join = [&account, &joined](const std::string& server_hash) {
            joined = true;
            return auth::join_and_announce(account, server_hash);
        };
    }
    auto report = protocol::login_play(options.address, options.port, account, join);
    if (!report) return fail(std::move(report.error()));
    // An offline-mode server sends no encryption request: the join follows the login, with no server id.
    if (options.authserver && !joined) {
        if (auto late = join(""); !late) return fail(std::move(late.error()));
    }
    print_report(platform::json::pretty(protocol::play_login_json(*report)));
    return {};
}

}  // namespace

void add_login_offline(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "login-offline", "联机登录（离线模式账号）", run_login_offline);
    command->add_option("ADDRESS", options.address)->required();
    command->add_option("NAME", options.name)->required();
    add_integer(command, "--port", options.port, "端口")->capture_default_str();
}

void add_login_play(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "login-play", "完整进服（configuration 协商 + Play 登录包）", run_login_play);
    command->add_option("ADDRESS", options.address)->required();
    auto* name = command->add_option("NAME", options.name, "玩家名（与 --account 二选一）");
    add_integer(command, "--port", options.port, "端口")->capture_default_str();
    auto* authserver = command->add_option("--authserver", options.authserver,
                                           "第三方 Yggdrasil 服务器；给了就走第三方登录并进服后自动 join");
    auto* password = command->add_option("--password", options.password, "密码（省略则提示输入）");
    command->add_option("--account", options.account, "用已保存的账号进服（见 quill accounts）")
        ->excludes(name)
        ->excludes(authserver)
        ->excludes(password);
    command->parse_complete_callback([given = &options] {
        if (!given->name && !given->account) {
            throw CLI::ValidationError("NAME", "a player name or --account NAME is required");
        }
    });
}

}  // namespace quill::cli
