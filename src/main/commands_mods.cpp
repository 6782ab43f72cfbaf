#include <cstdio>

#include <fmt/core.h>

#include "main/commands.hpp"
#include "modruntime/mod_runtime.hpp"

namespace quill::cli {

Status run_mods(const Args& args) {
    auto runtime = modruntime::create_mod_runtime(stdout);
    if (!runtime) return fail(runtime.error());
    const std::filesystem::path dir = args.dir;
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
    fmt::print(stdout, "loaded {} mod(s)\n", mods.size());
    for (const auto& mod : mods) fmt::print(stdout, "- {} v{}\n", mod.id, mod.version);
    return {};
}

}  // namespace quill::cli
