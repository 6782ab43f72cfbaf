#pragma once

#include <chrono>
#include <cstddef>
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

// What one mod may use: the shared Lua state's memory, and the time its entry script runs.
// The memory counts every block of the state at what the allocator holds for it, stacks
// included; 48 MiB keeps the whole `mods` process within 64 MiB resident.
struct ModLimits {
    std::size_t memory = std::size_t{48} << 20;
    std::chrono::steady_clock::duration time = std::chrono::seconds(10);
    // Whether a mod the time limit cannot stop by a Lua error (see LuaState::run_text) ends
    // the process. Commands want this; tests that stay in one process do not.
    bool exit_on_overrun = false;
};

// One Lua state shared by every mod of a run, and the mods loaded into it in load order.
struct ModRuntime {
    LuaState lua;
    std::vector<LoadedMod> mods;
    ModLimits limits;
};

// The state has the base, coroutine, table, io, os, string, utf8, math and package libraries
// (not debug), no way to load native modules, and the global `mc` table. `mc.log` and
// `mc.register_block` write their lines to `out`. A mod that passes a limit ends its load with
// "mod {id} used more than {} of memory" or "mod {id} ran longer than {} s".
Result<ModRuntime> create_mod_runtime(std::FILE* out = stdout, ModLimits limits = {});

// Reads dir/mcmod.toml, runs its entry script once and appends the mod to `runtime.mods`.
Result<LoadedMod> load_mod(ModRuntime& runtime, const std::filesystem::path& dir);

// Loads every directory directly inside `dir` that holds an mcmod.toml, in directory order.
// The first failing mod ends the call; the mods before it have already run.
Result<std::vector<LoadedMod>> load_mods_in(ModRuntime& runtime, const std::filesystem::path& dir);

// Whether a file system entry named mcmod.toml exists directly in `dir` (failures count as no).
bool has_mod_manifest(const std::filesystem::path& dir);

}  // namespace quill::modruntime
