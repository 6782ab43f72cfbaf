#pragma once

#include <memory>
#include <string_view>

#include "platform/error.hpp"

struct lua_State;

namespace quill::modruntime {

// Owns one Lua state; closing it runs the finalizers of everything the scripts left behind.
// Every call into Lua that may raise goes through lua_pcall, so a Lua error or an allocation
// failure comes back as an Error instead of reaching the panic handler.
class LuaState {
public:
    using Function = int (*)(lua_State*);

    // A bare state with no libraries opened.
    static Result<LuaState> create();

    lua_State* get() const { return state_.get(); }

    // Runs `function` in protected mode with `data` as its only argument (a light userdata).
    Status call(Function function, void* data);

    // Loads `source` as one text chunk (a precompiled chunk is refused) named `chunk_name` in
    // Lua's "=name" form, and calls it once with no arguments in the global environment.
    // The error is Lua's message, position included.
    Status run_text(std::string_view source, const char* chunk_name);

private:
    struct Close {
        void operator()(lua_State* state) const noexcept;
    };
    explicit LuaState(lua_State* state) : state_(state) {}

    std::unique_ptr<lua_State, Close> state_;
};

}  // namespace quill::modruntime
