#include "bot/bot_script.hpp"

#include <lua.hpp>

#include <iterator>

#include <fmt/core.h>

#include "platform/fs.hpp"
#include "platform/safe_text.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace quill::bot {

// One call into the script: a global event function with its arguments, or a timer.
struct BotScript::Event {
    const char* name = nullptr;
    int timer_ref = LUA_NOREF;
    enum class Args { None, Text, Numbers, Chat } args = Args::None;
    std::string_view text;
    double first = 0;
    double second = 0;
    const protocol::ChatLine* chat = nullptr;
};

// The system's Lua is built as C: lua_error longjmps over C++ frames without unwinding them. The
// functions Lua calls below therefore hold no object with a destructor while a Lua call can
// raise; they work on the pointers and lengths Lua hands out, and on the script's own members.
struct BotBinding {
    static BotScript& script(lua_State* state) {
        return *static_cast<BotScript*>(lua_touserdata(state, lua_upvalueindex(1)));
    }

    // Argument `arg` as text: valid UTF-8, or a number as Lua writes it.
    static const char* text(lua_State* state, int arg, std::size_t* len) {
        switch (lua_type(state, arg)) {
            case LUA_TSTRING: {
                const char* value = lua_tolstring(state, arg, len);
                if (!platform::is_valid_utf8(std::string_view(value, *len))) {
                    luaL_argerror(state, arg, "invalid UTF-8 string");
                }
                return value;
            }
            case LUA_TNUMBER: return lua_tolstring(state, arg, len);
            default: luaL_argerror(state, arg, "expected string or number"); return nullptr;
        }
    }

    static int chat(lua_State* state) {
        std::size_t len = 0;
        const char* value = text(state, 1, &len);
        script(state).actions_.chat(std::string(value, len));
        return 0;
    }

    static int command(lua_State* state) {
        std::size_t len = 0;
        const char* value = text(state, 1, &len);
        std::string_view command(value, len);
        if (command.starts_with('/')) command.remove_prefix(1);
        script(state).actions_.command(std::string(command));
        return 0;
    }

    static int respawn(lua_State* state) {
        script(state).actions_.respawn();
        return 0;
    }

    static int leave(lua_State* state) {
        script(state).actions_.leave();
        return 0;
    }

    static int after(lua_State* state) {
        const double seconds = luaL_checknumber(state, 1);
        if (!(seconds >= 0) || seconds > 366.0 * 24 * 3600) luaL_argerror(state, 1, "seconds from 0 to a year");
        if (lua_type(state, 2) != LUA_TFUNCTION) luaL_argerror(state, 2, "expected function");
        BotScript& self = script(state);
        if (self.pending_timers_ >= BotScript::MAX_TIMERS) {
            return luaL_error(state, "more than %d timers pending", static_cast<int>(BotScript::MAX_TIMERS));
        }
        lua_pushvalue(state, 2);
        const int ref = luaL_ref(state, LUA_REGISTRYINDEX);
        ++self.pending_timers_;
        self.actions_.after(seconds, ref);
        return 0;
    }

    static int position(lua_State* state) {
        const auto where = script(state).actions_.position();
        if (!where) {
            lua_pushnil(state);
            return 1;
        }
        for (double coordinate : *where) lua_pushnumber(state, coordinate);
        return 3;
    }

    static int name(lua_State* state) {
        BotScript& self = script(state);
        self.name_ = self.actions_.name();
        lua_pushlstring(state, self.name_.data(), self.name_.size());
        return 1;
    }

    static int log(lua_State* state) {
        std::size_t len = 0;
        const char* value = text(state, 1, &len);
        script(state).actions_.log(std::string_view(value, len));
        return 0;
    }

    // Runs in protected mode: the `bot` table, its functions bound to the script.
    static int open(lua_State* state) {
        auto* self = lua_touserdata(state, 1);
        static const luaL_Reg functions[] = {
            {"chat", chat},   {"command", command},   {"respawn", respawn}, {"leave", leave},
            {"after", after}, {"position", position}, {"name", name},       {"log", log},
        };
        lua_createtable(state, 0, static_cast<int>(std::size(functions)));
        for (const auto& function : functions) {
            lua_pushlightuserdata(state, self);
            lua_pushcclosure(state, function.func, 1);
            lua_setfield(state, -2, function.name);
        }
        lua_setglobal(state, "bot");
        return 0;
    }

    static void set_field(lua_State* state, const char* key, std::string_view value) {
        lua_pushlstring(state, value.data(), value.size());
        lua_setfield(state, -2, key);
    }

    // Runs in protected mode: one event or timer.
    static int run(lua_State* state) {
        auto& event = *static_cast<BotScript::Event*>(lua_touserdata(state, 1));
        if (event.timer_ref != LUA_NOREF) {
            lua_rawgeti(state, LUA_REGISTRYINDEX, event.timer_ref);
            luaL_unref(state, LUA_REGISTRYINDEX, event.timer_ref);
            lua_call(state, 0, 0);
            return 0;
        }
        if (lua_getglobal(state, event.name) != LUA_TFUNCTION) return 0;
        int count = 0;
        switch (event.args) {
            case BotScript::Event::Args::None: break;
            case BotScript::Event::Args::Text:
                lua_pushlstring(state, event.text.data(), event.text.size());
                count = 1;
                break;
            case BotScript::Event::Args::Numbers:
                lua_pushnumber(state, event.first);
                lua_pushinteger(state, static_cast<lua_Integer>(event.second));
                count = 2;
                break;
            case BotScript::Event::Args::Chat:
                lua_createtable(state, 0, 3);
                set_field(state, "kind", event.chat->kind);
                set_field(state, "sender", event.chat->sender);
                set_field(state, "text", event.chat->text);
                count = 1;
                break;
        }
        lua_call(state, count, 0);
        return 0;
    }

    static int has_tick(lua_State* state) {
        *static_cast<bool*>(lua_touserdata(state, 1)) = lua_getglobal(state, "on_tick") == LUA_TFUNCTION;
        return 0;
    }
};

BotScript::BotScript(modruntime::ModRuntime runtime, BotActions actions, std::string script_name)
    : runtime_(std::move(runtime)), actions_(std::move(actions)), script_name_(std::move(script_name)) {}

BotScript::~BotScript() = default;

Result<std::unique_ptr<BotScript>> BotScript::load(const std::filesystem::path& path, BotActions actions,
                                                   modruntime::ModLimits limits) {
    auto source = platform::read_file(path, limits.memory);
    if (!source) return wrap(source.error(), "read {}", path.string());
    if (!platform::is_valid_utf8(*source)) return wrap(Error("invalid UTF-8"), "read {}", path.string());
    auto runtime = QUILL_TRY(modruntime::create_mod_runtime(stdout, limits));
    const std::string name = path.filename().string();
    std::unique_ptr<BotScript> script(new BotScript(std::move(runtime), std::move(actions), name));
    if (auto opened = script->runtime_.lua.call(BotBinding::open, script.get()); !opened) {
        return wrap(opened.error(), "create Lua state");
    }
    const auto seconds = std::chrono::duration<double>(limits.time).count();
    std::string overrun_report;
    if (limits.exit_on_overrun) overrun_report = fmt::format("Error: script {} ran longer than {} s\n", name, seconds);
    const std::string chunk_name = "=" + name;
    if (auto ran = script->runtime_.lua.run_text(*source, chunk_name.c_str(), limits.time, overrun_report); !ran) {
        if (script->runtime_.lua.time_exceeded())
            return wrap(ran.error(), "script {} ran longer than {} s", name, seconds);
        return wrap(ran.error(), "run script {}", name);
    }
    (void)script->runtime_.lua.call(BotBinding::has_tick, &script->has_tick_);
    return script;
}

void BotScript::report(const Error& error) {
    std::string message = error.chain();
    if (!reported_.insert(message).second) return;
    if (actions_.error) {
        actions_.error(message);
        return;
    }
    const std::string line = "script error: " + platform::safe_line(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void BotScript::call(Event& event) {
    auto called = runtime_.lua.call(BotBinding::run, &event, runtime_.limits.time);
    if (called) return;
    // A limit stops the handler wherever it was: the report names the script and the handler.
    const char* what = event.name != nullptr ? event.name : "a timer";
    if (runtime_.lua.time_exceeded()) {
        report(Error(fmt::format("{}: {} ran longer than {} s", script_name_, what,
                                 std::chrono::duration<double>(runtime_.limits.time).count())));
    } else if (runtime_.lua.memory_exceeded()) {
        report(Error(fmt::format("{}: {} used more than {} of memory", script_name_, what,
                                 platform::size_text(runtime_.limits.memory))));
    } else {
        report(called.error());
    }
}

void BotScript::on_join() {
    Event event{.name = "on_join"};
    call(event);
}

void BotScript::on_chat(const protocol::ChatLine& line) {
    Event event{.name = "on_chat", .args = Event::Args::Chat, .chat = &line};
    call(event);
}

void BotScript::on_health(float health, int food) {
    Event event{
        .name = "on_health", .args = Event::Args::Numbers, .first = health, .second = static_cast<double>(food)};
    call(event);
}

void BotScript::on_death(std::string_view text) {
    Event event{.name = "on_death", .args = Event::Args::Text, .text = text};
    call(event);
}

void BotScript::on_respawn() {
    Event event{.name = "on_respawn"};
    call(event);
}

void BotScript::on_kick(std::string_view reason) {
    Event event{.name = "on_kick", .args = Event::Args::Text, .text = reason};
    call(event);
}

void BotScript::on_disconnect(std::string_view reason) {
    Event event{.name = "on_disconnect", .args = Event::Args::Text, .text = reason};
    call(event);
}

void BotScript::on_tick() {
    Event event{.name = "on_tick"};
    call(event);
}

void BotScript::run_timer(int ref) {
    if (pending_timers_ > 0) --pending_timers_;
    Event event{.timer_ref = ref};
    call(event);
}

}  // namespace quill::bot
