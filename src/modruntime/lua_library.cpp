// Lua, loaded on first use rather than at start-up (as libcrypto is): only `mods` runs Lua,
// and every other command would pay for mapping and relocating it. The functions quill calls
// are defined here under their own names and forward to the library, so the code that uses
// Lua, and the macros of lua.h that call those functions by name, stay as they are. The
// pointer types come from the headers, so they cannot drift from them.
#include "modruntime/lua_library.hpp"

#include <cstdarg>

#include <lua.hpp>

#include "platform/library.hpp"

namespace quill::modruntime {

namespace {

// The soname of the Lua the headers belong to.
constexpr const char* LIBLUA = "liblua5.4.so.0";

struct Lua {
// clang-format off
#define QUILL_LUA_FUNCTIONS(X) \
    X(luaL_argerror) X(luaL_checklstring) X(luaL_loadbufferx) X(luaL_loadfilex) X(luaL_optlstring) \
    X(luaL_requiref) X(lua_atpanic) X(lua_callk) X(lua_close) X(lua_copy) X(lua_createtable) X(lua_error) \
    X(lua_getallocf) X(lua_getfield) X(lua_getglobal) X(lua_gettop) X(lua_newstate) X(lua_pcallk) \
    X(lua_pushcclosure) X(lua_pushlightuserdata) X(lua_pushnil) X(lua_pushstring) X(lua_pushvalue) \
    X(lua_rawseti) X(lua_rotate) X(lua_setfield) X(lua_setglobal) X(lua_sethook) X(lua_settop) \
    X(lua_tolstring) X(lua_touserdata) X(lua_type) X(lua_typename) X(luaopen_base) X(luaopen_coroutine) \
    X(luaopen_io) X(luaopen_math) X(luaopen_os) X(luaopen_package) X(luaopen_string) X(luaopen_table) \
    X(luaopen_utf8) X(luaL_where) X(lua_pushvfstring) X(lua_concat) X(luaL_ref) X(luaL_unref) X(lua_rawgeti) \
    X(lua_pushnumber) X(lua_pushinteger) X(lua_pushboolean) X(lua_pushlstring) X(lua_tonumberx) X(lua_toboolean) \
    X(luaL_checknumber)
// clang-format on
#define QUILL_LUA_SLOT(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    QUILL_LUA_FUNCTIONS(QUILL_LUA_SLOT)
#undef QUILL_LUA_SLOT
    // Empty once every function is bound; otherwise why not, and no function may be called.
    std::string load_error;
};

// Loaded once per run and never unloaded.
const Lua& lua() {
    static const Lua loaded = [] {
        Lua l;
        platform::LibraryLoader library(LIBLUA);
        QUILL_BIND_LIBRARY(library, l, QUILL_LUA_FUNCTIONS);
        l.load_error = library.error();
        return l;
    }();
    return loaded;
}

}  // namespace

const std::string& lua_load_error() { return lua().load_error; }

}  // namespace quill::modruntime

using quill::modruntime::lua;

extern "C" {

// Every state starts here: without the library there is none, and nothing else is called.
lua_State* lua_newstate(lua_Alloc f, void* ud) {
    const auto& l = lua();
    return l.load_error.empty() ? l.lua_newstate(f, ud) : nullptr;
}

// As the library's own: the position, the formatted message, then the error.
int luaL_error(lua_State* L, const char* fmt, ...) {
    va_list argp;
    va_start(argp, fmt);
    lua().luaL_where(L, 1);
    lua().lua_pushvfstring(L, fmt, argp);
    va_end(argp);
    lua().lua_concat(L, 2);
    return lua().lua_error(L);
}

// clang-format off
int luaL_argerror(lua_State *L, int arg, const char *extramsg) { return lua().luaL_argerror(L, arg, extramsg); }
const char * luaL_checklstring(lua_State *L, int arg, size_t *l) { return lua().luaL_checklstring(L, arg, l); }
int luaL_loadbufferx(lua_State *L, const char *buff, size_t sz, const char *name, const char *mode) { return lua().luaL_loadbufferx(L, buff, sz, name, mode); }
int luaL_loadfilex(lua_State *L, const char *filename, const char *mode) { return lua().luaL_loadfilex(L, filename, mode); }
const char * luaL_optlstring(lua_State *L, int arg, const char *def, size_t *l) { return lua().luaL_optlstring(L, arg, def, l); }
void luaL_requiref(lua_State *L, const char *modname, lua_CFunction openf, int glb) { lua().luaL_requiref(L, modname, openf, glb); }
lua_CFunction lua_atpanic(lua_State *L, lua_CFunction panicf) { return lua().lua_atpanic(L, panicf); }
void lua_callk(lua_State *L, int nargs, int nresults, lua_KContext ctx, lua_KFunction k) { lua().lua_callk(L, nargs, nresults, ctx, k); }
void lua_close(lua_State *L) { lua().lua_close(L); }
void lua_copy(lua_State *L, int fromidx, int toidx) { lua().lua_copy(L, fromidx, toidx); }
void lua_createtable(lua_State *L, int narr, int nrec) { lua().lua_createtable(L, narr, nrec); }
int lua_error(lua_State *L) { return lua().lua_error(L); }
lua_Alloc lua_getallocf(lua_State *L, void **ud) { return lua().lua_getallocf(L, ud); }
int lua_getfield(lua_State *L, int idx, const char *k) { return lua().lua_getfield(L, idx, k); }
int lua_getglobal(lua_State *L, const char *name) { return lua().lua_getglobal(L, name); }
int lua_gettop(lua_State *L) { return lua().lua_gettop(L); }
int lua_pcallk(lua_State *L, int nargs, int nresults, int errfunc, lua_KContext ctx, lua_KFunction k) { return lua().lua_pcallk(L, nargs, nresults, errfunc, ctx, k); }
void lua_pushcclosure(lua_State *L, lua_CFunction fn, int n) { lua().lua_pushcclosure(L, fn, n); }
void lua_pushlightuserdata(lua_State *L, void *p) { lua().lua_pushlightuserdata(L, p); }
void lua_pushnil(lua_State *L) { lua().lua_pushnil(L); }
const char * lua_pushstring(lua_State *L, const char *s) { return lua().lua_pushstring(L, s); }
void lua_pushvalue(lua_State *L, int idx) { lua().lua_pushvalue(L, idx); }
void lua_rawseti(lua_State *L, int idx, lua_Integer n) { lua().lua_rawseti(L, idx, n); }
void lua_rotate(lua_State *L, int idx, int n) { lua().lua_rotate(L, idx, n); }
void lua_setfield(lua_State *L, int idx, const char *k) { lua().lua_setfield(L, idx, k); }
void lua_setglobal(lua_State *L, const char *name) { lua().lua_setglobal(L, name); }
void lua_sethook(lua_State *L, lua_Hook func, int mask, int count) { lua().lua_sethook(L, func, mask, count); }
void lua_settop(lua_State *L, int idx) { lua().lua_settop(L, idx); }
const char * lua_tolstring(lua_State *L, int idx, size_t *len) { return lua().lua_tolstring(L, idx, len); }
void * lua_touserdata(lua_State *L, int idx) { return lua().lua_touserdata(L, idx); }
int lua_type(lua_State *L, int idx) { return lua().lua_type(L, idx); }
const char * lua_typename(lua_State *L, int tp) { return lua().lua_typename(L, tp); }
int luaopen_base(lua_State *L) { return lua().luaopen_base(L); }
int luaopen_coroutine(lua_State *L) { return lua().luaopen_coroutine(L); }
int luaopen_io(lua_State *L) { return lua().luaopen_io(L); }
int luaopen_math(lua_State *L) { return lua().luaopen_math(L); }
int luaopen_os(lua_State *L) { return lua().luaopen_os(L); }
int luaopen_package(lua_State *L) { return lua().luaopen_package(L); }
int luaopen_string(lua_State *L) { return lua().luaopen_string(L); }
int luaopen_table(lua_State *L) { return lua().luaopen_table(L); }
int luaopen_utf8(lua_State *L) { return lua().luaopen_utf8(L); }
int luaL_ref(lua_State *L, int t) { return lua().luaL_ref(L, t); }
void luaL_unref(lua_State *L, int t, int ref) { lua().luaL_unref(L, t, ref); }
int lua_rawgeti(lua_State *L, int idx, lua_Integer n) { return lua().lua_rawgeti(L, idx, n); }
void lua_pushnumber(lua_State *L, lua_Number n) { lua().lua_pushnumber(L, n); }
void lua_pushinteger(lua_State *L, lua_Integer n) { lua().lua_pushinteger(L, n); }
void lua_pushboolean(lua_State *L, int b) { lua().lua_pushboolean(L, b); }
const char * lua_pushlstring(lua_State *L, const char *s, size_t len) { return lua().lua_pushlstring(L, s, len); }
lua_Number lua_tonumberx(lua_State *L, int idx, int *isnum) { return lua().lua_tonumberx(L, idx, isnum); }
int lua_toboolean(lua_State *L, int idx) { return lua().lua_toboolean(L, idx); }
lua_Number luaL_checknumber(lua_State *L, int arg) { return lua().luaL_checknumber(L, arg); }
// clang-format on

}  // extern "C"
