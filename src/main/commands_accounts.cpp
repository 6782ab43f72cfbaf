#include <optional>
#include <string>

#include <fmt/core.h>

#include "auth/account.hpp"
#include "auth/microsoft.hpp"
#include "auth/skin.hpp"
#include "auth/yggdrasil.hpp"
#include "main/commands.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace quill::cli {

namespace {

struct OfflineOptions {
    std::string name;
};

Status run_auth_offline(const OfflineOptions& options) {
    print_report(auth::account_report(auth::offline_account(options.name)));
    return {};
}

struct YggdrasilOptions {
    std::string authserver;
    std::string username;
    std::optional<std::string> password;
};

Status run_auth_yggdrasil(const YggdrasilOptions& options) {
    auto account = auth::yggdrasil_sign_in(options.authserver, options.username, options.password);
    if (!account) return fail(account.error());
    print_report(auth::account_report(*account));
    return {};
}

struct JoinOptions {
    std::string authserver;  // auth-yggdrasil-join only
    std::string access_token;
    std::string selected_profile;
    std::string server_id;
};

Status run_auth_yggdrasil_join(const JoinOptions& options) {
    if (auto joined =
            auth::yggdrasil_join(options.authserver, options.access_token, options.selected_profile, options.server_id);
        !joined) {
        return fail(joined.error());
    }
    print_line("join ok");
    return {};
}

Status run_microsoft_join(const JoinOptions& options) {
    if (auto joined = auth::services_join(options.access_token, options.selected_profile, options.server_id);
        !joined) {
        return fail(joined.error());
    }
    print_line("microsoft join ok");
    return {};
}

// The token, profile and server id of a join; the server id is a signed hash that may start with "-".
void add_join_positionals(Commands& commands, CLI::App* command, JoinOptions& options) {
    command->add_option("ACCESS_TOKEN", options.access_token)->required();
    command->add_option("SELECTED_PROFILE", options.selected_profile)->required();
    command->add_option("SERVER_ID", options.server_id)->required();
    commands.allow_dash_values(command);
}

struct DeviceOptions {
    std::string client_id;
};

Status run_auth_microsoft_device(const DeviceOptions& options) {
    auto code = auth::request_device_code(options.client_id);
    if (!code) return fail(code.error());
    print_line(fmt::format("user code: {}", code->user_code));
    print_line(fmt::format("open: {}", code->verification_uri));
    print_line(fmt::format("expires in {}s (poll every {}s)", code->expires_in, code->interval));
    return {};
}

struct SkinOptions {
    std::string uuid;
};

Status run_skin_fetch(const SkinOptions& options) {
    auto uuid = platform::Uuid::parse(options.uuid);
    if (!uuid) return fail(uuid.error());
    auto skin = auth::fetch_skin(*uuid);
    if (!skin) return fail(skin.error());
    print_report(platform::json::pretty(auth::skin_json(*skin)));
    return {};
}

}  // namespace

void add_auth_offline(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "auth-offline", "离线登录（生成离线 UUID）", run_auth_offline);
    command->add_option("NAME", options.name)->required();
}

void add_auth_yggdrasil(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "auth-yggdrasil", "第三方 Yggdrasil 登录", run_auth_yggdrasil);
    command->add_option("AUTHSERVER", options.authserver)->required();
    command->add_option("USERNAME", options.username)->required();
    command->add_option("--password", options.password, "密码（省略则提示输入）");
}

void add_auth_yggdrasil_join(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "auth-yggdrasil-join",
                     "第三方会话验证（join：通知 authserver 该账号正在加入某服务器）", run_auth_yggdrasil_join);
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
    command->add_option("--client-id", options.client_id, "OAuth 客户端 ID")->required();
}

void add_skin_fetch(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "skin-fetch", "获取正版皮肤纹理属性", run_skin_fetch);
    command->add_option("UUID", options.uuid)->required();
}

}  // namespace quill::cli
