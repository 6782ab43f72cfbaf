#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/demo_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path EXAMPLES = std::filesystem::path(QUILL_SOURCE_DIR) / "examples" / "bots";

RunResult bot(const DemoServer& server, const std::filesystem::path& script, std::vector<std::string> extra = {},
              RunOptions::Env env = {}) {
    std::vector<std::string> args = {"bot", "127.0.0.1", "Robo", "--port", server.port(), "--script", script.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_quill(args, {.env = std::move(env), .timeout = 60s});
}

TEST(BotCli, EventsAndActionsThroughARealSession) {
    DemoServer server({"--view", "1"});
    TempDir dir;
    const auto script = dir.write("bot.lua", R"(
function on_join() bot.log("joined " .. bot.name()); bot.chat("hello"); bot.command("/kill") end
function on_chat(msg) bot.log(msg.kind .. " | " .. msg.text) end
function on_health(health, food) bot.log("health " .. health .. " " .. food) end
function on_death(text) bot.log("death " .. text) end
function on_respawn()
  local x, y, z = bot.position()
  bot.log("respawned at " .. x .. " " .. y .. " " .. z)
  bot.after(0.2, bot.leave)
end
)");
    auto run = bot(server, script);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "[bot] joined Robo\n[bot] player | <Robo> hello\n[bot] health 0.0 20\n[bot] death | Robo died\n"
              "[bot] death Robo died\n[bot] respawned at 0.5 80.0 0.5\n[bot] health 20.0 20\n")
        << run.err;
    EXPECT_NE(server.log_with("play: respawn").find("play: respawn"), std::string::npos);
}

TEST(BotCli, ReconnectsAfterAKickAndWithoutItTheKickEndsTheRun) {
    DemoServer server({"--view", "0"});
    TempDir dir;
    const auto script = dir.write("bot.lua", R"(
joins = 0
function on_join()
  joins = joins + 1
  bot.log("join " .. joins)
  if joins == 1 then bot.command("kick") else bot.leave() end
end
function on_kick(reason) bot.log("kick " .. reason) end
)");
    auto again = bot(server, script, {"--reconnect"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "[bot] join 1\n[bot] kick Kicked: by command\n[bot] join 2\n") << again.err;
    std::smatch wait;
    ASSERT_TRUE(std::regex_search(again.err, wait, std::regex(R"(joining again in (\d+\.\d) s)"))) << again.err;
    EXPECT_GE(std::stod(wait[1]), 0.8);  // the first wait: 1 s, spread by at most a fifth
    EXPECT_LE(std::stod(wait[1]), 1.2);

    auto once = bot(server, script);
    EXPECT_EQ(once.status, 1);
    EXPECT_EQ(once.out, "[bot] join 1\n[bot] kick Kicked: by command\n");
    EXPECT_NE(once.err.find("disconnected: Kicked: by command"), std::string::npos) << once.err;
}

// Each example as it ships, with a few lines around it to end the run.
TEST(BotCli, TheExampleBotsRun) {
    DemoServer server({"--view", "0"});
    TempDir dir;
    const auto responder = dir.write("responder.lua", "dofile('" + (EXAMPLES / "auto_responder.lua").string() + R"(')
local join = on_join
function on_join() join(); bot.command("msg hey " .. bot.name()); bot.after(1, bot.leave) end
)");
    auto responded = bot(server, responder);
    EXPECT_EQ(responded.status, 0) << responded.err;
    EXPECT_EQ(responded.out, "[bot] joined as Robo\n") << responded.err;
    EXPECT_NE(server.log_with("play: chat Hi Alex! (1)").find("play: chat Hi Alex! (1)"), std::string::npos);

    const auto idler = dir.write("idler.lua", "dofile('" + (EXAMPLES / "idler.lua").string() + R"(')
local join, joins = on_join, 0
function on_join() join(); joins = joins + 1; if joins == 1 then bot.command("kick") else bot.leave() end end
)");
    auto idled = bot(server, idler, {"--reconnect"});
    EXPECT_EQ(idled.status, 0) << idled.err;
    EXPECT_EQ(idled.out, "[bot] in the world\n[bot] kicked: Kicked: by command\n[bot] in the world\n") << idled.err;

    const auto log = dir / "chat.log";
    const auto logger = dir.write("logger.lua", "dofile('" + (EXAMPLES / "chat_logger.lua").string() + R"(')
function on_join() bot.chat("logged line"); bot.after(0.5, bot.leave) end
)");
    auto logged = bot(server, logger, {}, {{"QUILL_CHAT_LOG", log.string()}});
    EXPECT_EQ(logged.status, 0) << logged.err;
    EXPECT_TRUE(std::regex_search(read_text(log),
                                  std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ player <Robo> logged line\n$)")))
        << read_text(log);
}

}  // namespace
}  // namespace quill::test
