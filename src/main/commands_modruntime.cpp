#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "main/commands.hpp"
#include "modruntime/mod_runtime.hpp"
#include "platform/try.hpp"

namespace quill::cli {

namespace {

struct ModsOptions {
    std::string dir;
    std::uint32_t memory_mib = 48;
    std::uint32_t timeout_seconds = 10;
};

Status run_mods(const ModsOptions& options) {
    modruntime::ModLimits limits{.memory = std::size_t{options.memory_mib} << 20,
                                 .time = std::chrono::seconds(options.timeout_seconds),
                                 .exit_on_overrun = true};
    auto runtime = QUILL_TRY(modruntime::create_mod_runtime(stdout, limits));
    const std::filesystem::path dir = options.dir;
    std::vector<modruntime::LoadedMod> mods;
    if (modruntime::has_mod_manifest(dir)) {
        auto mod = QUILL_TRY(modruntime::load_mod(runtime, dir));
        mods.push_back(std::move(mod));
    } else {
        mods = QUILL_TRY(modruntime::load_mods_in(runtime, dir));
    }
    print_line(fmt::format("loaded {} mod(s)", mods.size()));
    for (const auto& mod : mods) print_line(fmt::format("- {} v{}", mod.id, mod.version));
    return {};
}

}  // namespace

void add_mods(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "mods", "加载自研 mod（Lua）", run_mods);
    command->add_option("DIR", options.dir)->required();
    add_integer(command, "--mod-memory", options.memory_mib, "Lua 内存上限（MiB）")
        ->capture_default_str()
        ->check(CLI::Range(1u, 65536u));
    add_integer(command, "--mod-timeout", options.timeout_seconds, "每个 mod 入口脚本的运行时间上限（秒）")
        ->capture_default_str()
        ->check(CLI::Range(1u, 86400u));
}

}  // namespace quill::cli
