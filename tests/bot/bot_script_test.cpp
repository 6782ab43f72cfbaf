#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot/bot_script.hpp"
#include "bot/reconnect.hpp"
#include "support/temp_dir.hpp"

namespace quill::bot {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesToAMinuteWithJitterAndStartsOverAfterAStay) {
    Backoff backoff;
    const struct {
        Backoff::Duration connected_for;
        double random;
        Backoff::Duration wait;
    } steps[] = {
        {5s, 0.5, 1000ms},  {5s, 0.5, 2000ms},  {5s, 0.5, 4000ms},  {5s, 0.0, 6400ms},   // 8 s less 20 %
        {5s, 1.0, 19200ms}, {5s, 0.5, 32000ms}, {5s, 0.5, 60000ms}, {5s, 0.5, 60000ms},  // capped
        {60s, 0.5, 1000ms},  // a minute in the world: the series starts again
        {59s, 0.5, 2000ms},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.wait.count());
        EXPECT_EQ(backoff.next(step.connected_for, step.random), step.wait);
    }
}

struct Recorder {
    std::vector<std::string> said;
    std::vector<std::string> errors;
    std::vector<std::pair<double, int>> timers;
    bool left = false;

    BotActions actions() {
        BotActions a;
        a.chat = [this](std::string text) { said.push_back("chat " + text); };
        a.command = [this](std::string text) { said.push_back("command " + text); };
        a.respawn = [this] { said.push_back("respawn"); };
        a.leave = [this] { left = true; };
        a.position = [] { return std::optional<std::array<double, 3>>({{1.5, 64, -2}}); };
        a.name = [] { return std::string("Robo"); };
        a.log = [this](std::string_view text) { said.push_back("log " + std::string(text)); };
        a.after = [this](double seconds, int ref) { timers.emplace_back(seconds, ref); };
        a.error = [this](std::string_view message) { errors.emplace_back(message); };
        return a;
    }
};

std::unique_ptr<BotScript> load(const test::TempDir& dir, const std::string& source, Recorder& recorder,
                                modruntime::ModLimits limits = {}) {
    const auto path = dir.write("bot.lua", source);
    auto script = BotScript::load(path, recorder.actions(), limits);
    EXPECT_TRUE(script) << script.error().chain();
    return script ? std::move(*script) : nullptr;
}

TEST(BotScript, EventsReachTheScriptAndItsActionsReachTheBot) {
    test::TempDir dir;
    Recorder recorder;
    auto script = load(dir, R"(
function on_join() bot.chat("hi " .. bot.name()); bot.command("/list"); bot.command("me waves") end
function on_chat(msg) bot.log(msg.kind .. "|" .. msg.sender .. "|" .. msg.text) end
function on_health(health, food) bot.log("health " .. health .. " " .. food) end
function on_death(text) bot.log("death " .. text); bot.respawn() end
function on_kick(reason) bot.log("kick " .. reason) end
function on_tick() ticks = (ticks or 0) + 1 end
function on_respawn()
  local x, y, z = bot.position()
  bot.log(string.format("at %.1f %.0f %.0f", x, y, z))
  bot.after(2.5, function() bot.log("later " .. ticks); bot.leave() end)
end
)",
                       recorder);
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->wants_ticks());
    script->on_join();
    script->on_chat({"player", "Alex", "<Alex> yo", platform::json::Value("yo")});
    script->on_health(7.5f, 12);
    script->on_death("Robo died");
    script->on_kick("Kicked: spam");
    script->on_tick();
    script->on_tick();
    script->on_respawn();
    ASSERT_EQ(recorder.timers.size(), 1u);
    EXPECT_EQ(recorder.timers[0].first, 2.5);
    EXPECT_EQ(script->pending_timers(), 1u);
    script->run_timer(recorder.timers[0].second);
    EXPECT_EQ(script->pending_timers(), 0u);
    const std::vector<std::string> expected = {
        "chat hi Robo",      "command list",        "command me waves", "log player|Alex|<Alex> yo",
        "log health 7.5 12", "log death Robo died", "respawn",          "log kick Kicked: spam",
        "log at 1.5 64 -2",  "log later 2",
    };
    EXPECT_EQ(recorder.said, expected);
    EXPECT_TRUE(recorder.left);
    EXPECT_TRUE(recorder.errors.empty()) << recorder.errors.front();
}

TEST(BotScript, ErrorsNameTheScriptAndLineAreReportedOnceAndSkipOnlyTheirCall) {
    test::TempDir dir;
    Recorder recorder;
    auto script = load(dir,
                       "function on_chat(msg)\n  if msg.text == 'boom' then error('bad ' .. msg.text) end\n"
                       "  bot.log('ok ' .. msg.text)\nend\n"
                       "function on_death(text) bot.chat({}) end\n",
                       recorder);
    ASSERT_TRUE(script);
    for (const char* text : {"boom", "fine", "boom"}) script->on_chat({"system", "", text, {}});
    script->on_death("x");
    ASSERT_EQ(recorder.errors.size(), 2u);
    EXPECT_EQ(recorder.errors[0], "bot.lua:2: bad boom");
    EXPECT_NE(recorder.errors[1].find("bot.lua:5: bad argument #1 to 'chat'"), std::string::npos) << recorder.errors[1];
    EXPECT_EQ(recorder.said, std::vector<std::string>{"log ok fine"});
    // A broken script fails to load with its position.
    auto broken = BotScript::load(dir.write("broken.lua", "function on_join(\n"), recorder.actions());
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().chain().find("broken.lua:2:"), std::string::npos) << broken.error().chain();
}

TEST(BotScript, AHandlerThatLoopsOrAllocatesWithoutEndIsStoppedAndTheNextCallRuns) {
    test::TempDir dir;
    Recorder recorder;
    modruntime::ModLimits limits;
    limits.time = 200ms;
    limits.memory = std::size_t{16} << 20;
    auto script = load(dir, R"(
function on_chat(msg)
  if msg.text == "loop" then while true do end end
  bot.log("still here")
end
function on_death(text)
  local t = {}
  for i = 1, 1e9 do t[i] = string.rep("x", 1 << 20) .. i end
end
)",
                       recorder, limits);
    ASSERT_TRUE(script);
    script->on_chat({"system", "", "loop", {}});
    script->on_death("x");
    script->on_chat({"system", "", "hello", {}});
    const std::vector<std::string> errors = {"bot.lua: on_chat ran longer than 0.2 s",
                                             "bot.lua: on_death used more than 16 MiB of memory"};
    EXPECT_EQ(recorder.errors, errors);
    EXPECT_EQ(recorder.said, std::vector<std::string>{"log still here"});
}

}  // namespace
}  // namespace quill::bot
