#include "modruntime/mod_runtime.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include <lua.hpp>

#include "platform/fs.hpp"
#include "platform/safe_text.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace quill::modruntime {

namespace {

// Every mod is loaded under this one name, so error positions read alike for all mods.
constexpr const char* CHUNK_NAME = "=mod";
constexpr const char* MC_VERSION = "0.1.0";

// The system's Lua is built as C: lua_error longjmps over C++ frames without unwinding them.
// The host functions below therefore hold no object with a destructor while a Lua call can
// raise; they work on the raw pointers and lengths Lua hands out.

// Argument `arg` as text: a valid UTF-8 string unchanged, a number by Lua's own rules (5 -> "5",
// 5.0 -> "5.0"). Anything else, or a missing argument, raises a Lua error.
const char* arg_text(lua_State* state, int arg, std::size_t* len) {
    switch (lua_type(state, arg)) {
        case LUA_TSTRING: {
            const char* text = lua_tolstring(state, arg, len);
            if (!platform::is_valid_utf8(std::string_view(text, *len)))
                luaL_argerror(state, arg, "invalid UTF-8 string");
            return text;
        }
        case LUA_TNUMBER: return lua_tolstring(state, arg, len);  // converts the argument slot in place
        default: luaL_argerror(state, arg, "expected string or number"); return nullptr;
    }
}

// Mod text is shown through the safe-text routine: a mod cannot drive the user's terminal.
// Called only after the last Lua call of a host function, so its strings never meet a longjmp.
void write_line(std::FILE* out, const char* open, const char* first, std::size_t first_len, const char* middle,
                const char* second, std::size_t second_len, const char* close) {
    const std::string line = open + platform::safe_line(std::string_view(first, first_len)) + middle +
                             platform::safe_line(std::string_view(second, second_len)) + close;
    std::fwrite(line.data(), 1, line.size(), out);
}

std::FILE* output_of(lua_State* state) { return static_cast<std::FILE*>(lua_touserdata(state, lua_upvalueindex(1))); }

// mc.log(tag, message): "[mod:<tag>] <message>"
int mc_log(lua_State* state) {
    std::size_t tag_len = 0;
    std::size_t message_len = 0;
    const char* tag = arg_text(state, 1, &tag_len);
    const char* message = arg_text(state, 2, &message_len);
    write_line(output_of(state), "[mod:", tag, tag_len, "] ", message, message_len, "\n");
    return 0;
}

// mc.register_block(id, label): "[mod] register_block <id> (<label>)"; nothing is recorded.
int mc_register_block(lua_State* state) {
    std::size_t id_len = 0;
    std::size_t label_len = 0;
    const char* id = arg_text(state, 1, &id_len);
    const char* label = arg_text(state, 2, &label_len);
    write_line(output_of(state), "[mod] register_block ", id, id_len, " (", label, label_len, ")\n");
    return 0;
}

int disabled_loadlib(lua_State* state) { return luaL_error(state, "package.loadlib is disabled in safe mode"); }

// Takes the place of the native-library searcher: require reports this line among the places
// it looked.
int no_native_searcher(lua_State* state) {
    lua_pushliteral(state, "can't load C modules in safe mode");
    return 1;
}

// Precompiled chunks can crash the Lua VM by design (bytecode is not verified), so every way a
// mod can load code accepts text only: load, loadfile, dofile and require's Lua searcher.
constexpr const char* TEXT_ONLY = "t";

// Calls the original function (upvalue 1) with argument `mode_arg` replaced by "t". Arguments
// after it stay absent when they were: load and loadfile treat an absent env unlike a nil one.
int call_text_only(lua_State* state, int mode_arg) {
    if (lua_gettop(state) < mode_arg) lua_settop(state, mode_arg);
    lua_pushstring(state, TEXT_ONLY);
    lua_replace(state, mode_arg);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

int text_only_load(lua_State* state) { return call_text_only(state, 3); }      // load(chunk, name, mode, env)
int text_only_loadfile(lua_State* state) { return call_text_only(state, 2); }  // loadfile(name, mode, env)

int text_only_dofile(lua_State* state) {
    const char* name = luaL_optstring(state, 1, nullptr);
    lua_settop(state, 1);
    if (luaL_loadfilex(state, name, TEXT_ONLY) != LUA_OK) return lua_error(state);
    lua_call(state, 0, LUA_MULTRET);
    return lua_gettop(state) - 1;
}

// require's searcher for Lua files, as the standard one but text only. Upvalues: the package
// table and the original package.searchpath.
int text_only_lua_searcher(lua_State* state) {
    const char* name = luaL_checkstring(state, 1);
    lua_getfield(state, lua_upvalueindex(1), "path");
    if (lua_type(state, -1) != LUA_TSTRING) return luaL_error(state, "'package.path' must be a string");
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_pushvalue(state, 1);
    lua_pushvalue(state, -3);
    lua_call(state, 2, 2);               // searchpath(name, path) -> filename | nil, message
    if (lua_isnil(state, -2)) return 1;  // not found: the message lists the places tried
    lua_pop(state, 1);
    const char* filename = lua_tostring(state, -1);
    if (luaL_loadfilex(state, filename, TEXT_ONLY) != LUA_OK) {
        return luaL_error(state, "error loading module '%s' from file '%s':\n\t%s", name, filename,
                          lua_tostring(state, -1));
    }
    lua_pushvalue(state, -2);  // the file name, passed to the module as its second argument
    return 2;
}

void wrap_global(lua_State* state, const char* name, lua_CFunction wrapper) {
    lua_getglobal(state, name);
    lua_pushcclosure(state, wrapper, 1);
    lua_setglobal(state, name);
}

// Runs in protected mode (LuaState::call), so allocation failures come back as errors.
int open_environment(lua_State* state) {
    auto* out = lua_touserdata(state, 1);
    static const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},        {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table},  {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string}, {LUA_UTF8LIBNAME, luaopen_utf8},    {LUA_MATHLIBNAME, luaopen_math},
    };
    for (const auto& library : libraries) {
        luaL_requiref(state, library.name, library.func, 1);
        lua_pop(state, 1);
    }

    wrap_global(state, "load", text_only_load);
    wrap_global(state, "loadfile", text_only_loadfile);
    lua_pushcfunction(state, text_only_dofile);
    lua_setglobal(state, "dofile");

    lua_getglobal(state, LUA_LOADLIBNAME);
    lua_pushcfunction(state, disabled_loadlib);
    lua_setfield(state, -2, "loadlib");
    lua_getfield(state, -1, "searchers");
    lua_pushvalue(state, -2);
    lua_getfield(state, -3, "searchpath");
    lua_pushcclosure(state, text_only_lua_searcher, 2);
    lua_rawseti(state, -2, 2);
    lua_pushcfunction(state, no_native_searcher);
    lua_rawseti(state, -2, 3);
    lua_pushnil(state);  // the all-in-one native searcher goes entirely
    lua_rawseti(state, -2, 4);
    lua_pop(state, 2);

    lua_createtable(state, 0, 3);
    lua_pushstring(state, MC_VERSION);
    lua_setfield(state, -2, "version");
    lua_pushlightuserdata(state, out);
    lua_pushcclosure(state, mc_log, 1);
    lua_setfield(state, -2, "log");
    lua_pushlightuserdata(state, out);
    lua_pushcclosure(state, mc_register_block, 1);
    lua_setfield(state, -2, "register_block");
    lua_setglobal(state, "mc");
    return 0;
}

// A mod's manifest is a few lines; past this it is not one.
constexpr std::uint64_t MAX_MANIFEST_SIZE = std::uint64_t{1} << 20;

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t max_size) {
    auto text = platform::read_file(path, max_size);
    if (!text) return wrap(text.error(), "read {}", path.string());
    if (!platform::is_valid_utf8(*text)) return wrap(Error("invalid UTF-8"), "read {}", path.string());
    return text;
}

}  // namespace

bool has_mod_manifest(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(dir / "mcmod.toml", ec));
}

Result<ModRuntime> create_mod_runtime(std::FILE* out, ModLimits limits) {
    auto lua = QUILL_TRY(LuaState::create(limits.memory));
    if (auto opened = lua.call(open_environment, out); !opened) {
        return wrap(opened.error(), "create Lua state");
    }
    return ModRuntime{std::move(lua), {}, limits};
}

Result<LoadedMod> load_mod(ModRuntime& runtime, const std::filesystem::path& dir) {
    auto manifest_text = QUILL_TRY(read_utf8_file(dir / "mcmod.toml", MAX_MANIFEST_SIZE));
    auto manifest = parse_mod_manifest(manifest_text);
    if (!manifest) return wrap(manifest.error(), "parse mcmod.toml");

    // A script larger than the state's memory could never be compiled within it.
    auto source = QUILL_TRY(read_utf8_file(dir / manifest->entry, runtime.limits.memory));
    auto seconds = std::chrono::duration<double>(runtime.limits.time).count();
    std::string overrun_report;
    if (runtime.limits.exit_on_overrun) {
        overrun_report = fmt::format("Error: mod {} ran longer than {} s\n", manifest->id, seconds);
    }
    if (auto ran = runtime.lua.run_text(source, CHUNK_NAME, runtime.limits.time, overrun_report); !ran) {
        if (runtime.lua.time_exceeded()) {
            return wrap(ran.error(), "mod {} ran longer than {} s", manifest->id, seconds);
        }
        if (runtime.lua.memory_exceeded()) {
            return wrap(ran.error(), "mod {} used more than {} of memory", manifest->id,
                        platform::size_text(runtime.limits.memory));
        }
        return wrap(ran.error(), "exec mod entry");
    }

    LoadedMod mod{std::move(*manifest), dir};
    runtime.mods.push_back(mod);
    return mod;
}

Result<std::vector<LoadedMod>> load_mods_in(ModRuntime& runtime, const std::filesystem::path& dir) {
    // The listing is taken whole before any mod runs, in the order the system returns it.
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return fail(ec.message());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(ec.message());
        entries.push_back(it->path());
    }
    if (ec) return fail(ec.message());

    std::vector<LoadedMod> loaded;
    for (const auto& entry : entries) {
        std::error_code status_ec;
        if (!std::filesystem::is_directory(entry, status_ec) || !has_mod_manifest(entry)) continue;
        auto mod = QUILL_TRY(load_mod(runtime, entry));
        loaded.push_back(std::move(mod));
    }
    return loaded;
}

}  // namespace quill::modruntime
