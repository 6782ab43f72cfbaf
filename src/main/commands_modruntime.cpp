#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "main/commands.hpp"
#include "modruntime/mod_runtime.hpp"

namespace quill::cli {

namespace {

struct ModsOptions {
    std::string dir;
};

Status run_mods(const ModsOptions& options) {
    auto runtime = modruntime::create_mod_runtime(stdout);
    if (!runtime) return fail(runtime.error());
    const std::filesystem::path dir = options.dir;
    std::vector<modruntime::LoadedMod> mods;
    if (modruntime::has_mod_manifest(dir)) {
        auto mod = modruntime::load_mod(*runtime, dir);
        if (!mod) return fail(mod.error());
        mods.push_back(std::move(*mod));
    } else {
        auto loaded = modruntime::load_mods_in(*runtime, dir);
        if (!loaded) return fail(loaded.error());
        mods = std::move(*loaded);
    }
    print_line(fmt::format("loaded {} mod(s)", mods.size()));
    for (const auto& mod : mods) print_line(fmt::format("- {} v{}", mod.id, mod.version));
    return {};
}

}  // namespace

void add_mods(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "mods", "加载自研 mod（Lua）", run_mods);
    command->add_option("DIR", options.dir)->required();
}

}  // namespace quill::cli
