#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "modruntime/mod_runtime.hpp"
#include "platform/error.hpp"
#include "protocol/chat.hpp"

namespace quill::bot {

// What a script's `bot.*` calls do; the command behind the bot fills them in.
struct BotActions {
    std::function<void(std::string)> chat;
    std::function<void(std::string)> command;  // without its slash
    std::function<void()> respawn;
    std::function<void()> leave;
    std::function<std::optional<std::array<double, 3>>()> position;
    std::function<std::string()> name;
    std::function<void(std::string_view)> log;
    // Runs the script's timer `ref` (through BotScript::run_timer) `seconds` from now.
    std::function<void(double seconds, int ref)> after;
    // Where a script's errors are reported (each distinct message once); standard error if unset.
    std::function<void(std::string_view)> error;
};

// A bot's Lua script in the mods' sandbox (same libraries, same memory limit). The script defines
// the events it wants as global functions (on_join, on_chat(msg), on_health(health, food),
// on_death(text), on_respawn, on_kick(reason), on_disconnect(reason), on_tick) and acts through the
// `bot` table. Each call into the script has the time limit of a mod's entry script; an error
// skips that call and is reported once per distinct message, naming the script and line.
class BotScript {
public:
    static Result<std::unique_ptr<BotScript>> load(const std::filesystem::path& path, BotActions actions,
                                                   modruntime::ModLimits limits = {});
    BotScript(const BotScript&) = delete;
    BotScript& operator=(const BotScript&) = delete;
    ~BotScript();

    void on_join();
    void on_chat(const protocol::ChatLine& line);
    void on_health(float health, int food);
    void on_death(std::string_view text);
    void on_respawn();
    void on_kick(std::string_view reason);
    void on_disconnect(std::string_view reason);
    void on_tick();
    bool wants_ticks() const { return has_tick_; }

    // Runs and forgets the function `bot.after` registered under `ref`.
    void run_timer(int ref);
    // Timers not yet run (at most MAX_TIMERS).
    std::size_t pending_timers() const { return pending_timers_; }
    static constexpr std::size_t MAX_TIMERS = 10'000;

    // Reports a failed call: once per distinct message, on standard error.
    void report(const Error& error);

    struct Event;

private:
    BotScript(modruntime::ModRuntime runtime, BotActions actions, std::string script_name);
    void call(Event& event);

    modruntime::ModRuntime runtime_;
    BotActions actions_;
    std::string script_name_;
    std::set<std::string> reported_;
    bool has_tick_ = false;
    std::size_t pending_timers_ = 0;
    std::string name_;  // bot.name()'s answer, kept while Lua copies it

    friend struct BotBinding;
};

}  // namespace quill::bot
