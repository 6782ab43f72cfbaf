#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>

#include <CLI/CLI.hpp>

#include "main/commands.hpp"

namespace quill::cli {

void print_report(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

constexpr const char* VERSION_TEXT = "quill 0.1.0";

using Handler = std::function<Status(const Args&)>;

// Unsigned conversions would otherwise wrap "-1" around to the largest value.
const CLI::Validator NON_NEGATIVE(
    [](std::string& value) -> std::string {
        return !value.empty() && value.front() == '-' ? "value must be a non-negative integer: " + value : "";
    },
    "UINT");

int report(const Status& status) {
    std::fflush(stdout);
    if (status) return 0;
    std::string text = "Error: " + format_error_report(status.error()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}

int run(int argc, char** argv) {
    Args args;
    if (argc <= 1) return report(run_render(args));

    CLI::App app{"quill：Minecraft: Java Edition 1.21.1（协议 767）的命令行工具箱", "quill"};
    app.set_version_flag("-V,--version", VERSION_TEXT);
    Handler handler;
    auto command = [&](CLI::App& parent, const char* name, const char* help, Handler h) {
        CLI::App* sub = parent.add_subcommand(name, help);
        sub->callback([&handler, h = std::move(h)] { handler = h; });
        return sub;
    };

    auto* fetch = command(app, "fetch", "下载并校验官方客户端/服务端 jar（默认 1.21.1 client）", run_fetch);
    fetch->add_option("--version", args.version, "游戏版本")->capture_default_str();
    fetch->add_option("--kind", args.kind, "client 或 server")->capture_default_str();
    fetch->add_option("--out", args.out, "输出路径");

    auto* index = command(app, "index", "索引客户端 jar 的资产与数据", run_index);
    index->add_option("JAR", args.jar)->required();
    index->add_option("--out", args.out, "报告输出路径");

    auto* registry = command(app, "registry", "从 blockstates 构建方块注册表", run_registry);
    registry->add_option("JAR", args.jar)->required();
    registry->add_option("--out", args.out, "报告输出路径");

    auto* mod = command(app, "mod", "解析 NeoForge / 自研 mod 清单", run_mod);
    mod->add_option("FILE", args.file)->required();

    auto* jar_inspect = command(app, "jar-inspect", "解析 mod jar（清单、内容统计、是否需要 JVM）", run_jar_inspect);
    jar_inspect->add_option("JAR", args.jar)->required();

    auto* jar_install =
        command(app, "jar-install", "安装 mod jar 的内容资源（assets/、data/）到游戏目录", run_jar_install);
    jar_install->add_option("JAR", args.jar)->required();
    jar_install->add_option("--game-dir", args.game_dir, "游戏目录")->capture_default_str();

    auto* ygg_join = command(app, "auth-yggdrasil-join",
                             "第三方会话验证（join：通知 authserver 该账号正在加入某服务器）", run_auth_yggdrasil_join);
    ygg_join->add_option("AUTHSERVER", args.authserver)->required();
    ygg_join->add_option("ACCESS_TOKEN", args.access_token)->required();
    ygg_join->add_option("SELECTED_PROFILE", args.selected_profile)->required();
    ygg_join->add_option("SERVER_ID", args.server_id)->required();

    auto* matrix = command(app, "matrix", "版本 × 加载器矩阵（Fabric Loader / Yarn / NeoForge）", run_matrix);
    matrix->add_option("--game", args.game, "指定游戏版本则输出该版本矩阵；留空列出全部正式版");

    auto* sweep = command(app, "sweep", "分层推进清单：先各游戏版本×加载器最新版，再回最新游戏版本写次新版……",
                          run_sweep);
    sweep->add_option("--max-games", args.max_games, "最多几个游戏版本")
        ->check(NON_NEGATIVE)
        ->capture_default_str();

    auto* offline = command(app, "auth-offline", "离线登录（生成离线 UUID）", run_auth_offline);
    offline->add_option("NAME", args.name)->required();

    auto* ygg = command(app, "auth-yggdrasil", "第三方 Yggdrasil 登录", run_auth_yggdrasil);
    ygg->add_option("AUTHSERVER", args.authserver)->required();
    ygg->add_option("USERNAME", args.username)->required();
    ygg->add_option("--password", args.password, "密码（省略则提示输入）");

    auto* ms_join = command(app, "microsoft-join", "正版账号进服会话验证（join）", run_microsoft_join);
    ms_join->add_option("ACCESS_TOKEN", args.access_token)->required();
    ms_join->add_option("SELECTED_PROFILE", args.selected_profile)->required();
    ms_join->add_option("SERVER_ID", args.server_id)->required();

    auto* ms_device =
        command(app, "auth-microsoft-device", "微软 device code 登录（显示用户码与验证地址）", run_auth_microsoft_device);
    ms_device->add_option("--client-id", args.client_id, "OAuth 客户端 ID")->required();

    auto* servers = app.add_subcommand("servers", "服务器列表管理");
    command(*servers, "list", "列出已保存的服务器", run_servers_list);
    auto* servers_add = command(*servers, "add", "添加服务器", run_servers_add);
    servers_add->add_option("NAME", args.name)->required();
    servers_add->add_option("ADDRESS", args.address)->required();
    servers_add->add_option("--port", args.port, "端口")->capture_default_str();
    auto* servers_remove = command(*servers, "remove", "删除指定序号", run_servers_remove);
    servers_remove->add_option("INDEX", args.index)->required()->check(NON_NEGATIVE);
    command(*servers, "ping", "ping 所有服务器", run_servers_ping);

    auto* skin = command(app, "skin-fetch", "获取正版皮肤纹理属性", run_skin_fetch);
    skin->add_option("UUID", args.uuid)->required();

    auto* login_offline = command(app, "login-offline", "联机登录（离线模式账号）", run_login_offline);
    login_offline->add_option("ADDRESS", args.address)->required();
    login_offline->add_option("NAME", args.name)->required();
    login_offline->add_option("--port", args.port, "端口")->capture_default_str();

    auto* login_play = command(app, "login-play", "完整进服（configuration 协商 + Play 登录包）", run_login_play);
    login_play->add_option("ADDRESS", args.address)->required();
    login_play->add_option("NAME", args.name)->required();
    login_play->add_option("--port", args.port, "端口")->capture_default_str();
    login_play->add_option("--authserver", args.login_authserver,
                           "第三方 Yggdrasil 服务器；给了就走第三方登录并进服后自动 join");
    login_play->add_option("--password", args.password, "密码（省略则提示输入）");

    auto* mods = command(app, "mods", "加载自研 mod（Lua）", run_mods);
    mods->add_option("DIR", args.dir)->required();

    command(app, "render", "打开渲染窗口（GLFW + WebGPU/Dawn）", run_render);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    // The top level and `servers` need a subcommand: show the help on stderr.
    if (app.get_subcommands().empty()) {
        std::cerr << app.help();
        return 2;
    }
    if (servers->parsed() && servers->get_subcommands().empty()) {
        std::cerr << servers->help();
        return 2;
    }
    if (!handler) return 2;
    return report(handler(args));
}

}  // namespace
}  // namespace quill::cli

int main(int argc, char** argv) {
    try {
        return quill::cli::run(argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
