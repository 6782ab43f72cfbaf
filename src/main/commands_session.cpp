#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "auth/account_store.hpp"
#include "auth/join_policy.hpp"
#include "auth/sign_in.hpp"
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
    // `policy` makes the session joins the server asks for; none without it (login-offline).
    ConsoleObserver(bool show_compression, auth::JoinPolicy* policy)
        : show_compression_(show_compression), policy_(policy) {}

    void on_compression(std::int32_t threshold) override {
        if (show_compression_) line(fmt::format("compression threshold = {}", threshold));
    }
    Status on_join_needed(std::string_view server_hash) override {
        if (policy_ == nullptr) return {};
        return policy_->on_encryption_request(server_hash);
    }
    void on_column(const world::ChunkColumn& column, std::uint64_t non_air) override {
        // Only the count is reported, so no vertices are built (two triangles per face).
        const std::uint64_t triangles = 2 * render::count_chunk_faces(column);
        line(fmt::format("chunk {},{} sections={} non_air={} triangles={}", column.x, column.z, column.sections.size(),
                         non_air, triangles));
    }
    void on_column_error(const Error& error) override { line(fmt::format("chunk parse error: {}", error.message())); }
    void on_chunk_diagnostic(std::string_view text) override { line(text); }

private:
    static void line(std::string_view text) { print_diagnostic(text); }
    bool show_compression_;
    auth::JoinPolicy* policy_;
};

struct LoginOfflineOptions {
    std::string address;
    std::string name;
    std::uint16_t port = 25565;
    bool port_typed = false;
};

Status run_login_offline(const LoginOfflineOptions& options) {
    auto endpoint = QUILL_TRY(login_endpoint(options.address, options.port, options.port_typed));
    ConsoleObserver observer(true, nullptr);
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
    auto policy = QUILL_TRY(join_policy(options.join));
    ConsoleObserver observer(false, &policy);
    auto endpoint = QUILL_TRY(login_endpoint(options.join.address, options.join.port, options.join.port_typed));
    const auto& player = policy.account();
    auto report = QUILL_TRY(
        protocol::login_play(endpoint.host, endpoint.port, player.name, player.uuid, observer, stay_rule(options)));
    QUILL_TRY(policy.after_login());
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

Result<auth::JoinPolicy> join_policy(const JoinOptions& options) {
    const auth::ProgressLine progress = [](std::string_view line) { print_diagnostic(line); };
    if (options.account) {
        return auth::JoinPolicy::stored(auth::accounts_path(), *options.account, auth::unix_now(), progress);
    }
    const std::string name = options.name.value_or("");
    if (options.authserver) return auth::JoinPolicy::yggdrasil(*options.authserver, name, options.password, progress);
    return auth::JoinPolicy::offline(name, progress);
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
