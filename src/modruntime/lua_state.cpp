#include "modruntime/lua_state.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

struct LuaState::Budget {
    std::size_t limit = SIZE_MAX;
    std::size_t used = 0;
    bool memory_exceeded = false;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool time_exceeded = false;
};

namespace {

// Instructions between two looks at the clock: frequent enough to stop within a few
// milliseconds of the deadline, rare enough to cost nothing measurable.
constexpr int CLOCK_CHECK_INSTRUCTIONS = 10000;

void* counting_alloc(void* user, void* block, std::size_t old_size, std::size_t new_size) {
    auto* budget = static_cast<LuaState::Budget*>(user);
    std::size_t old_bytes = block != nullptr ? old_size : 0;  // without a block, old_size is a type tag
    if (new_size == 0) {
        std::free(block);
        budget->used -= old_bytes;
        return nullptr;
    }
    if (new_size > old_bytes && new_size - old_bytes > budget->limit - budget->used) {
        budget->memory_exceeded = true;
        return nullptr;
    }
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr) return nullptr;
    budget->used = budget->used - old_bytes + new_size;
    return grown;
}

LuaState::Budget& budget_of(lua_State* state) {
    void* user = nullptr;
    lua_getallocf(state, &user);
    return *static_cast<LuaState::Budget*>(user);
}

// Every call that may raise is protected; should one escape, say what it was before Lua aborts.
int panic(lua_State* state) {
    const char* message = lua_tostring(state, -1);
    std::fprintf(stderr, "Error: unprotected Lua error: %s\n", message != nullptr ? message : "(not a string)");
    return 0;
}

void deadline_hook(lua_State* state, lua_Debug*) {
    auto& budget = budget_of(state);
    if (std::chrono::steady_clock::now() < budget.deadline) return;
    budget.time_exceeded = true;
    // From now on every instruction raises, so a script that catches the error with pcall
    // meets it again at its next instruction outside the pcall, up to the top.
    lua_sethook(state, deadline_hook, LUA_MASKCOUNT, 1);
    luaL_error(state, "time limit exceeded");
}

}  // namespace

void LuaState::Close::operator()(lua_State* state) const noexcept { lua_close(state); }

LuaState::LuaState(std::unique_ptr<Budget> budget, lua_State* state)
    : budget_(std::move(budget)), state_(state) {}
LuaState::LuaState(LuaState&&) noexcept = default;
LuaState& LuaState::operator=(LuaState&&) noexcept = default;
LuaState::~LuaState() = default;

Result<LuaState> LuaState::create(std::size_t memory_limit) {
    auto budget = std::make_unique<Budget>();
    budget->limit = memory_limit;
    lua_State* state = lua_newstate(counting_alloc, budget.get());
    if (state == nullptr) return fail("cannot create Lua state: not enough memory");
    lua_atpanic(state, panic);
    return LuaState(std::move(budget), state);
}

bool LuaState::memory_exceeded() const { return budget_->memory_exceeded; }
bool LuaState::time_exceeded() const { return budget_->time_exceeded; }

Status LuaState::call(Function function, void* data) {
    lua_State* state = get();
    // lua_pushcfunction and lua_pushlightuserdata never allocate, so they cannot raise here.
    lua_pushcfunction(state, function);
    lua_pushlightuserdata(state, data);
    if (lua_pcall(state, 1, 0, 0) != LUA_OK) return fail(pop_error(state));
    return {};
}

Status LuaState::run_text(std::string_view source, const char* chunk_name,
                          std::chrono::steady_clock::duration time_limit) {
    lua_State* state = get();
    budget_->memory_exceeded = false;
    budget_->time_exceeded = false;
    auto now = std::chrono::steady_clock::now();
    budget_->deadline = time_limit >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + time_limit;
    lua_sethook(state, deadline_hook, LUA_MASKCOUNT, CLOCK_CHECK_INSTRUCTIONS);
    Status ran;
    if (luaL_loadbufferx(state, source.data(), source.size(), chunk_name, "t") != LUA_OK ||
        lua_pcall(state, 0, 0, 0) != LUA_OK) {
        ran = fail(pop_error(state));
    }
    lua_sethook(state, nullptr, 0, 0);
    return ran;
}

}  // namespace quill::modruntime
