#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "auth/account.hpp"
#include "auth/yggdrasil.hpp"
#include "main/commands.hpp"
#include "platform/json.hpp"
#include "platform/try.hpp"
#include "protocol/session.hpp"
#include "render/mesh.hpp"

namespace quill::cli {

namespace {

// Prints the session's progress on standard error: compression (login-offline), one line per
// chunk column with its triangle count, and the chunk decoder's diagnostics.
class ConsoleObserver final : public protocol::SessionObserver {
public:
    explicit ConsoleObserver(bool show_compression) : show_compression_(show_compression) {}

    // The session join an account needs once the server hash is known; none for offline accounts.
    std::function<Status(const std::string&)> join;

    void on_compression(std::int32_t threshold) override {
        if (show_compression_) line(fmt::format("compression threshold = {}", threshold));
    }
    Status on_join_needed(std::string_view server_hash) override {
        if (!join) return {};
        return join(std::string(server_hash));
    }
    void on_column(const world::ChunkColumn& column, std::uint64_t non_air) override {
        // Only the count is reported, so no vertices are built (two triangles per face).
        const std::uint64_t triangles = 2 * render::count_chunk_faces(column);
        line(fmt::format("chunk {},{} sections={} non_air={} triangles={}", column.x, column.z,
                         column.sections.size(), non_air, triangles));
    }
    void on_column_error(const Error& error) override { line(fmt::format("chunk parse error: {}", error.message())); }
    void on_chunk_diagnostic(std::string_view text) override { line(text); }

private:
    static void line(std::string_view text) { print_diagnostic(text); }
    bool show_compression_;
};

struct LoginOfflineOptions {
    std::string address;
    std::string name;
    std::uint16_t port = 25565;
    bool port_typed = false;
};

Status run_login_offline(const LoginOfflineOptions& options) {
    auto endpoint = QUILL_TRY(login_endpoint(options.address, options.port, options.port_typed));
    ConsoleObserver observer(true);
    auto report = QUILL_TRY(protocol::login_offline(endpoint.host, endpoint.port, options.name, observer));
    print_report(platform::json::pretty(protocol::to_json(report)));
    return {};
}

struct LoginPlayOptions {
    JoinOptions join;
    std::optional<std::uint32_t> chunks;
    std::optional<std::uint32_t> stay_seconds;
};

// Without --chunks or --stay: leave after the login (play) packet and the first column. With
// only --stay, no column count is asked for.
protocol::StayRule stay_rule(const LoginPlayOptions& options) {
    protocol::StayRule rule;
    rule.columns = options.chunks.value_or(options.stay_seconds ? 0 : 1);
    if (options.stay_seconds) rule.duration = std::chrono::seconds(*options.stay_seconds);
    return rule;
}

Status run_login_play(const LoginPlayOptions& options) {
    auto login = QUILL_TRY(login_account(options.join));
    ConsoleObserver observer(false);
    bool joined = false;
    if (login.join) {
        observer.join = [&login, &joined](const std::string& server_hash) {
            joined = true;
            return login.join(server_hash);
        };
    }
    auto endpoint = QUILL_TRY(login_endpoint(options.join.address, options.join.port, options.join.port_typed));
    auto report =
        QUILL_TRY(protocol::login_play(endpoint.host, endpoint.port, login.account, observer, stay_rule(options)));
    // An offline-mode server sends no encryption request: the join follows the login, with no server id.
    if (login.join_unasked && !joined) {
        QUILL_TRY(login.join(""));
    }
    print_report(platform::json::pretty(protocol::to_json(report)));
    return {};
}

}  // namespace

void add_login_offline(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "login-offline", "联机登录（离线模式账号）", run_login_offline);
    command->add_option("ADDRESS", options.address)->required()->check(server_address());
    command->add_option("NAME", options.name)->required();
    add_integer(command, "--port", options.port, "端口")->capture_default_str()->each([&options](const std::string&) {
        options.port_typed = true;
    });
}

Result<LoginAccount> login_account(const JoinOptions& options) {
    const std::string name = options.name.value_or("");
    LoginAccount login{auth::offline_account(name), {}, false};
    if (options.account) {
        // Joins at the encryption request only: a server that never asks checks no session.
        auto stored = QUILL_TRY(stored_login(*options.account));
        login.account = std::move(stored.account);
        login.join = std::move(stored.join);
    } else if (options.authserver) {
        // A third-party account joins while the server waits for the encryption response.
        auto signed_in = QUILL_TRY(auth::yggdrasil_sign_in(*options.authserver, name, options.password));
        login.account = std::move(signed_in);
        login.join = [account = login.account](const std::string& server_hash) {
            return auth::join_and_announce(account, server_hash);
        };
        login.join_unasked = true;
    }
    return login;
}

void add_join_options(CLI::App* command, JoinOptions& options) {
    command->add_option("ADDRESS", options.address)->required()->check(server_address());
    auto* name = command->add_option("NAME", options.name, "玩家名（与 --account 二选一）");
    add_integer(command, "--port", options.port, "端口")->capture_default_str()->each([&options](const std::string&) {
        options.port_typed = true;
    });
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

void add_login_play(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "login-play", "完整进服（configuration 协商 + Play 登录包）", run_login_play);
    add_join_options(command, options.join);
    command->add_option("--chunks", options.chunks, "留在世界里，直到解码了这么多个区块列")
        ->transform(decimal<std::uint32_t>());
    command->add_option("--stay", options.stay_seconds, "留在世界里这么多秒（与 --chunks 同给时两者都满足才离开）")
        ->transform(decimal<std::uint32_t>());
}

}  // namespace quill::cli
