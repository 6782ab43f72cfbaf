#include <cstdio>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "assets/manifest.hpp"
#include "main/commands.hpp"
#include "mods/jar.hpp"
#include "mods/loaders.hpp"
#include "mods/manifest.hpp"
#include "platform/json.hpp"
#include "platform/try.hpp"

namespace quill::cli {

namespace {

struct ModOptions {
    std::string file;
};

Status run_mod(const ModOptions& options) {
    auto manifest = QUILL_TRY(mods::read_loader_manifest(options.file));
    print_report(platform::json::pretty(mods::to_json(manifest)));
    return {};
}

struct JarOptions {
    std::string jar;
    std::string game_dir = ".";
};

Status run_jar_inspect(const JarOptions& options) {
    auto inspection = QUILL_TRY(mods::inspect_jar(options.jar));
    print_report(platform::json::pretty(mods::to_json(inspection)));
    if (inspection.needs_jvm) {
        print_diagnostic(
            "注意：该 jar 含有 JVM 字节码或 mixin，本程序无法执行其中的逻辑，只能使用其内容资源（assets/、data/）。");
    }
    return {};
}

Status run_jar_install(const JarOptions& options) {
    auto inspection = QUILL_TRY(mods::inspect_jar(options.jar));
    auto written = QUILL_TRY(mods::install_content(options.jar, options.game_dir));
    print_line(
        fmt::format("从 {} 解压 {} 个内容文件到 {}", inspection.mod_id.value_or("jar"), written, options.game_dir));
    return {};
}

struct MatrixOptions {
    std::optional<std::string> game;
};

Status run_matrix(const MatrixOptions& options) {
    if (!options.game) {
        auto releases = QUILL_TRY(assets::release_versions());
        print_report(platform::json::pretty(platform::json::Ordered(releases)));
        return {};
    }
    auto matrix = QUILL_TRY(mods::loader_matrix(*options.game));
    print_report(platform::json::pretty(mods::to_json(matrix)));
    return {};
}

struct SweepOptions {
    std::size_t max_games = 5;
};

Status run_sweep(const SweepOptions& options) {
    auto releases = QUILL_TRY(assets::release_versions());
    if (releases.size() > options.max_games) releases.resize(options.max_games);
    auto items = mods::sweep(releases);
    print_report(platform::json::pretty(mods::to_json(items)));
    return {};
}

}  // namespace

void add_mod(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "mod", "解析 NeoForge / 自研 mod 清单", run_mod);
    command->add_option("FILE", options.file)->required();
}

void add_jar_inspect(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "jar-inspect", "解析 mod jar（清单、内容统计、是否需要 JVM）", run_jar_inspect);
    command->add_option("JAR", options.jar)->required();
}

void add_jar_install(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "jar-install",
                                           "安装 mod jar 的内容资源（assets/、data/）到游戏目录", run_jar_install);
    command->add_option("JAR", options.jar)->required();
    command->add_option("--game-dir", options.game_dir, "游戏目录")->capture_default_str();
}

void add_matrix(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "matrix", "版本 × 加载器矩阵（Fabric Loader / Yarn / NeoForge）", run_matrix);
    command->add_option("--game", options.game, "指定游戏版本则输出该版本矩阵；留空列出全部正式版");
}

void add_sweep(Commands& commands) {
    auto [command, options] = commands.add(
        commands.app(), "sweep", "分层推进清单：先各游戏版本×加载器最新版，再回最新游戏版本写次新版……", run_sweep);
    add_integer(command, "--max-games", options.max_games, "最多几个游戏版本")->capture_default_str();
}

}  // namespace quill::cli
