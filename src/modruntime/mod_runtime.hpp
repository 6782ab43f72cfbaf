#pragma once

#include <cstdio>
#include <filesystem>
#include <vector>

#include "modruntime/lua_state.hpp"
#include "modruntime/manifest.hpp"
#include "platform/error.hpp"

namespace quill::modruntime {

// A mod whose entry script has run: its manifest and the directory it was loaded from.
struct LoadedMod : ModManifest {
    std::filesystem::path dir;
};

// One Lua state shared by every mod of a run, and the mods loaded into it in load order.
struct ModRuntime {
    LuaState lua;
    std::vector<LoadedMod> mods;
};

// The state has the base, coroutine, table, io, os, string, utf8, math and package libraries
// (not debug), no way to load native modules, and the global `mc` table. `mc.log` and
// `mc.register_block` write their lines to `out`.
Result<ModRuntime> create_mod_runtime(std::FILE* out = stdout);

// Reads dir/mcmod.toml, runs its entry script once and appends the mod to `runtime.mods`.
Result<LoadedMod> load_mod(ModRuntime& runtime, const std::filesystem::path& dir);

// Loads every directory directly inside `dir` that holds an mcmod.toml, in directory order.
// The first failing mod ends the call; the mods before it have already run.
Result<std::vector<LoadedMod>> load_mods_in(ModRuntime& runtime, const std::filesystem::path& dir);

// Whether a file system entry named mcmod.toml exists directly in `dir` (failures count as no).
bool has_mod_manifest(const std::filesystem::path& dir);

}  // namespace quill::modruntime
