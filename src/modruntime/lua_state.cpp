#include "modruntime/lua_state.hpp"

#include <string>

#include <lua.hpp>

static_assert(LUA_VERSION_NUM == 504 && LUA_VERSION_RELEASE_NUM >= 50404,
              "mods need Lua 5.4.4 or newer");

namespace quill::modruntime {

namespace {

// Takes the error object a failed load or pcall left on top of the stack and pops it.
Error pop_error(lua_State* state) {
    std::string message;
    int type = lua_type(state, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        std::size_t len = 0;
        const char* text = lua_tolstring(state, -1, &len);
        message.assign(text, len);
    } else {
        // Calling __tostring here could raise again outside protected mode; name the type instead.
        message = std::string("(error object is a ") + lua_typename(state, type) + " value)";
    }
    lua_pop(state, 1);
    return Error(std::move(message));
}

}  // namespace

void LuaState::Close::operator()(lua_State* state) const noexcept { lua_close(state); }

Result<LuaState> LuaState::create() {
    lua_State* state = luaL_newstate();
    if (state == nullptr) return fail("cannot create Lua state: not enough memory");
    return LuaState(state);
}

Status LuaState::call(Function function, void* data) {
    lua_State* state = get();
    // lua_pushcfunction and lua_pushlightuserdata never allocate, so they cannot raise here.
    lua_pushcfunction(state, function);
    lua_pushlightuserdata(state, data);
    if (lua_pcall(state, 1, 0, 0) != LUA_OK) return fail(pop_error(state));
    return {};
}

Status LuaState::run_text(std::string_view source, const char* chunk_name) {
    lua_State* state = get();
    if (luaL_loadbufferx(state, source.data(), source.size(), chunk_name, "t") != LUA_OK) {
        return fail(pop_error(state));
    }
    if (lua_pcall(state, 0, 0, 0) != LUA_OK) return fail(pop_error(state));
    return {};
}

}  // namespace quill::modruntime
