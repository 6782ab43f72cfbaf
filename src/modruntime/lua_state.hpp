#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

struct lua_State;

namespace quill::modruntime {

// Owns one Lua state; closing it runs the finalizers of everything the scripts left behind.
// Every call into Lua that may raise goes through lua_pcall, so a Lua error or an allocation
// failure comes back as an Error instead of reaching the panic handler.
class LuaState {
public:
    LuaState(LuaState&&) noexcept;
    LuaState& operator=(LuaState&&) noexcept;
    ~LuaState();

    using Function = int (*)(lua_State*);

    // A bare state with no libraries opened, whose allocations together may not pass
    // `memory_limit` bytes: past it an allocation fails as Lua's "not enough memory". Each block
    // counts at what the allocator holds for it (its header and rounding included), and the
    // Lua stacks are such blocks, so the limit is what the state adds to the process.
    static Result<LuaState> create(std::size_t memory_limit = SIZE_MAX);

    lua_State* get() const { return state_.get(); }

    // Runs `function` in protected mode with `data` as its only argument (a light userdata).
    Status call(Function function, void* data);
    // The same, stopped past `time_limit` as run_text stops a script (a bot's event handler).
    Status call(Function function, void* data, std::chrono::steady_clock::duration time_limit);

    // Loads `source` as one text chunk (a precompiled chunk is refused) named `chunk_name` in
    // Lua's "=name" form, and calls it once with no arguments in the global environment.
    // The error is Lua's message, position included. Past `time_limit` the script is stopped
    // with a "time limit exceeded" error that it cannot catch for good: once the time is up,
    // every instruction raises it again.
    //
    // Lua runs some code with its hooks off (message handlers of errors raised by a hook,
    // finalizers), and a C function such as a pattern match never reaches a hook. With a
    // non-empty `overrun_report`, a watchdog therefore also ends the whole process one second
    // past the limit, writing that text to standard error and exiting with status 1; the same
    // holds for the finalizers that run when the state closes.
    Status run_text(std::string_view source, const char* chunk_name,
                    std::chrono::steady_clock::duration time_limit = std::chrono::steady_clock::duration::max(),
                    std::string_view overrun_report = {});

    // Why the last run_text failed, when a limit stopped it.
    bool memory_exceeded() const;
    bool time_exceeded() const;

    struct Budget;

private:
    struct Close {
        void operator()(lua_State* state) const noexcept;
    };
    LuaState(std::unique_ptr<Budget> budget, lua_State* state);

    std::unique_ptr<Budget> budget_;  // the allocator's; outlives the state (declared first)
    std::unique_ptr<lua_State, Close> state_;
};

}  // namespace quill::modruntime
