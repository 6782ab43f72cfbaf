// `quill bot` is left in a world for hours, so idling there has to cost next to nothing:
// - staying: the whole quill process with a Lua script (a chat counter and an on_tick) on a
//   loopback demo server that sends a time update and another player's chat every second
//   (--chatter, view 2). Its processor time from the join on, as a share of one core, and its
//   peak resident set: at most 1 % and 16 MiB. The stay is 30 s; set QUILL_BOT_BENCH_STAY
//   (seconds) for a shorter run.
// - one chat line on the terminal: the player chat packet decoded, rendered and written out, at
//   most 1 ms each, so a busy server's chat never holds up the bot.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "protocol/chat.hpp"
#include "protocol/codec.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quill::bench;

constexpr double CPU_PERCENT_TARGET = 1.0;
constexpr double PEAK_RSS_MIB_TARGET = 16.0;
constexpr double MS_PER_LINE_TARGET = 1.0;

// Counts the chat it sees and says so every 5th line; the ticks do next to nothing, as a script
// waiting for something to happen does.
constexpr std::string_view SCRIPT = R"(local seen = 0
local ticks = 0

function on_chat(msg)
  seen = seen + 1
  if seen % 5 == 0 then
    bot.log("chat " .. seen .. ": " .. msg.text)
  end
end

function on_tick()
  ticks = ticks + 1
end
)";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ends what the run started, however it ends.
struct Cleanup {
    pid_t server = -1;
    pid_t quill = -1;
    fs::path dir = temporary_directory("quill-bot-bench");

    ~Cleanup() {
        for (pid_t pid : {quill, server}) {
            if (pid < 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
};

// The highest count the script logged ("[bot] chat N: ..." every 5th message), and its lines.
int chat_seen(const std::string& out, int& lines) {
    static const std::regex logged(R"(\[bot\] chat ([0-9]+):)");
    int seen = 0;
    lines = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), logged); it != std::sregex_iterator(); ++it) {
        ++lines;
        seen = std::max(seen, std::stoi((*it)[1]));
    }
    return seen;
}

void BM_BotIdling(benchmark::State& state) {
    const char* stay_env = std::getenv("QUILL_BOT_BENCH_STAY");
    const int stay = stay_env != nullptr ? std::atoi(stay_env) : 30;
    Cleanup cleanup;
    if (cleanup.dir.empty()) {
        state.SkipWithError("could not make a temporary directory");
        return;
    }
    const fs::path dir = cleanup.dir;
    const fs::path script = dir / "idle.lua";
    std::ofstream(script) << SCRIPT;

    cleanup.server =
        spawn({QUILL_DEMO_SERVER, "--port", "0", "--port-file", (dir / "port").string(), "--view", "2", "--chatter"},
              environment_with_home(dir), dir / "server.out", dir / "server.err");
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::ifstream in(dir / "port");
        std::getline(in, port);
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (cleanup.server < 0 || port.empty()) {
        state.SkipWithError("the demo server did not start");
        return;
    }

    double cpu_percent = 0, rss = 0, cpu = 0, measured = 0;
    int seen = 0, lines = 0;
    for (auto _ : state) {
        const auto spawned = Clock::now();
        cleanup.quill = spawn({QUILL_BINARY, "bot", "127.0.0.1", "Idle", "--port", port, "--script", script.string()},
                              environment_with_home(dir), dir / "bot.out", dir / "bot.err");
        if (cleanup.quill < 0) {
            state.SkipWithError("could not start quill");
            break;
        }
        // The stay is measured from the moment the client is in the world with every column.
        std::string error;
        int status = 0;
        while (read_file(dir / "server.err").find("play: all columns sent") == std::string::npos) {
            if (exited(cleanup.quill, status)) {
                error = fmt::format("quill bot ended ({}) before it joined: {}", exit_text(status),
                                    read_file(dir / "bot.err"));
                cleanup.quill = -1;
                break;
            }
            if (seconds_since(spawned) > 20) {
                error = "quill bot was not in the world within 20 s: " + read_file(dir / "server.err");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        const auto joined = Clock::now();
        const double cpu_at_join = cpu_seconds(cleanup.quill);
        bool ended = false;
        while (seconds_since(joined) < stay && !(ended = exited(cleanup.quill, status))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (ended) {
            cleanup.quill = -1;
            state.SkipWithError(
                fmt::format("quill bot ended during the stay ({}): {}", exit_text(status), read_file(dir / "bot.err"))
                    .c_str());
            break;
        }
        cpu = cpu_seconds(cleanup.quill) - cpu_at_join;
        measured = seconds_since(joined);
        rss = peak_rss_mib(cleanup.quill);
        cpu_percent = cpu / measured * 100;
        state.SetIterationTime(measured);

        // Stopped as a user stops it: SIGTERM, and it leaves in order with status 0.
        if (!stop(cleanup.quill, status)) error = "quill bot did not stop 10 s after SIGTERM";
        cleanup.quill = -1;
        if (error.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            error =
                fmt::format("quill bot ended with {} after SIGTERM: {}", exit_text(status), read_file(dir / "bot.err"));
        }
        seen = chat_seen(read_file(dir / "bot.out"), lines);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    if (state.error_occurred()) return;
    state.counters["cpu_percent"] = cpu_percent;
    state.counters["peak_rss_MiB"] = rss;
    state.counters["chat_seen"] = seen;
    fmt::print(
        "bot idling {:.1f} s after the join: {:.3f} s processor time = {:.2f} % of one core (target <= {:.0f} %), "
        "peak {:.1f} MiB (target <= {:.0f} MiB); the script saw at least {} chat messages ({} logged, one every 5th; "
        "about one a second was sent)\n",
        measured, cpu, cpu_percent, CPU_PERCENT_TARGET, rss, PEAK_RSS_MIB_TARGET, seen, lines);
}
BENCHMARK(BM_BotIdling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A player's chat as a server relays it with secure chat on: signed, with the sender's name.
quill::wire::Bytes typical_player_chat() {
    namespace play = quill::protocol::play;
    play::PlayerChat chat;
    chat.sender = quill::platform::offline_uuid("Alex");
    chat.index = 41;
    chat.signature = quill::wire::Bytes(256, 0x5A);
    chat.message = "anyone up for a trip to the nether? meet at spawn in five, bring food and a bed";
    chat.timestamp_ms = 1'726'000'000'000;
    chat.salt = 0x1234'5678'9ABC'DEF0;
    chat.chat_type = {0, quill::platform::json::Value{{"text", "Alex"}}, std::nullopt};
    return play::encode(chat).take();
}

// The last run's time per line, told next to its target once the table is out (the benchmark
// runs several times to settle on an iteration count; only the last one counts).
struct LineSummary {
    double us_per_line = -1;
    ~LineSummary() {
        if (us_per_line < 0) return;
        fmt::print("chat line to the terminal: {:.2f} us per line (target <= {:.0f} ms)\n", us_per_line,
                   MS_PER_LINE_TARGET);
    }
} line_summary;

void BM_ChatLineToTerminal(benchmark::State& state) {
    const auto body = typical_player_chat();
    quill::protocol::ChatTypes types;
    types.set_names({"minecraft:chat"});
    const auto& translations = quill::protocol::builtin_translations();
    std::FILE* out = std::fopen("/dev/null", "w");
    if (out == nullptr) {
        state.SkipWithError("could not open /dev/null");
        return;
    }
    const auto start = Clock::now();
    for (auto _ : state) {
        auto decoded = quill::protocol::decode_body<quill::protocol::play::PlayerChat>(body);
        if (!decoded) {
            state.SkipWithError(("the chat does not decode: " + decoded.error().message()).c_str());
            break;
        }
        const auto line = quill::protocol::chat_line(*decoded, types, translations);
        std::fwrite(line.text.data(), 1, line.text.size(), out);
        std::fwrite("\n", 1, 1, out);
    }
    const double elapsed = seconds_since(start);
    std::fclose(out);
    if (state.error_occurred()) return;
    line_summary.us_per_line = elapsed / static_cast<double>(state.iterations()) * 1e6;
    state.counters["us_per_line"] = line_summary.us_per_line;
}
BENCHMARK(BM_ChatLineToTerminal)->Unit(benchmark::kMicrosecond);

}  // namespace
