#include "modruntime/lua_state.hpp"
#include "modruntime/lua_library.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

#include <lua.hpp>

static_assert(LUA_VERSION_NUM == 504 && LUA_VERSION_RELEASE_NUM >= 50404, "mods need Lua 5.4.4 or newer");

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
    // Armed by run_text with a report: the finalizers at close get the same time.
    std::chrono::steady_clock::duration close_limit{};
    std::string close_report;
};

namespace {

// Instructions between two looks at the clock: frequent enough to stop within a few
// milliseconds of the deadline, rare enough to cost nothing measurable.
constexpr int CLOCK_CHECK_INSTRUCTIONS = 10000;

// What the allocator holds for a block: its usable size and the header in front of it. Lua's own
// figures leave out that overhead (a third more for the small blocks of a deep recursion).
std::size_t held_for(void* block) { return ::malloc_usable_size(block) + sizeof(std::size_t); }

// The least the allocator will hold for `size` bytes, for the check before a block is made.
std::size_t least_held_for(std::size_t size) { return size + sizeof(std::size_t); }

void* counting_alloc(void* user, void* block, std::size_t, std::size_t new_size) {
    auto* budget = static_cast<LuaState::Budget*>(user);
    std::size_t old_held = block != nullptr ? held_for(block) : 0;
    if (new_size == 0) {
        std::free(block);
        budget->used -= old_held;
        return nullptr;
    }
    std::size_t room = budget->used < budget->limit ? budget->limit - budget->used : 0;
    if (new_size > old_held && least_held_for(new_size) - old_held > room) {
        budget->memory_exceeded = true;
        return nullptr;
    }
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr) return nullptr;
    budget->used = budget->used - old_held + held_for(grown);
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

// The watchdog: a one-shot SIGALRM whose handler writes the prepared report and exits. Only
// async-signal-safe calls happen in the handler; the report is copied in before arming.
std::array<char, 512> watchdog_report{};
std::size_t watchdog_report_length = 0;

extern "C" void watchdog_fired(int) {
    ssize_t ignored = ::write(STDERR_FILENO, watchdog_report.data(), watchdog_report_length);
    (void)ignored;
    ::_exit(1);
}

class Watchdog {
public:
    Watchdog(std::string_view report, std::chrono::steady_clock::duration limit) {
        if (report.empty() || limit >= std::chrono::hours(24 * 365)) return;
        watchdog_report_length = std::min(report.size(), watchdog_report.size());
        std::memcpy(watchdog_report.data(), report.data(), watchdog_report_length);
        struct sigaction action {};
        action.sa_handler = watchdog_fired;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &previous_);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit + std::chrono::seconds(1)).count();
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
        timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
        ::setitimer(ITIMER_REAL, &timer, nullptr);
        armed_ = true;
    }
    ~Watchdog() {
        if (!armed_) return;
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    struct sigaction previous_ {};
    bool armed_ = false;
};

}  // namespace

void LuaState::Close::operator()(lua_State* state) const noexcept {
    void* user = nullptr;
    lua_getallocf(state, &user);
    const auto& budget = *static_cast<const LuaState::Budget*>(user);
    Watchdog watchdog(budget.close_report, budget.close_limit);
    lua_close(state);
}

LuaState::LuaState(std::unique_ptr<Budget> budget, lua_State* state) : budget_(std::move(budget)), state_(state) {}
LuaState::LuaState(LuaState&&) noexcept = default;
LuaState& LuaState::operator=(LuaState&&) noexcept = default;
LuaState::~LuaState() = default;

Result<LuaState> LuaState::create(std::size_t memory_limit) {
    auto budget = std::make_unique<Budget>();
    budget->limit = memory_limit;
    if (const std::string& missing = lua_load_error(); !missing.empty()) return fail("cannot load Lua: {}", missing);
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

Status LuaState::call(Function function, void* data, std::chrono::steady_clock::duration time_limit) {
    lua_State* state = get();
    budget_->memory_exceeded = false;
    budget_->time_exceeded = false;
    const auto now = std::chrono::steady_clock::now();
    budget_->deadline = time_limit >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + time_limit;
    lua_sethook(state, deadline_hook, LUA_MASKCOUNT, CLOCK_CHECK_INSTRUCTIONS);
    auto called = call(function, data);
    lua_sethook(state, nullptr, 0, 0);
    return called;
}

Status LuaState::run_text(std::string_view source, const char* chunk_name,
                          std::chrono::steady_clock::duration time_limit, std::string_view overrun_report) {
    lua_State* state = get();
    if (!overrun_report.empty()) {
        budget_->close_limit = time_limit;
        budget_->close_report = "Error: mod finalizers ran longer than the time limit\n";
    }
    Watchdog watchdog(overrun_report, time_limit);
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
