// `quill swarm` with 500 players staying in the world of a loopback demo server (view 2,
// compression 256) as the whole process a user runs: its processor time per player-second in
// the world, its peak resident memory per player, and how many joined. The stay is 60 s; set
// QUILL_SWARM_BENCH_STAY (seconds) for a shorter run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quill::bench::read_file;
using quill::bench::spawn;
constexpr int PLAYERS = 500;

int field(const std::string& json, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + name + "\": ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
}

void BM_SwarmFiveHundredPlayers(benchmark::State& state) {
    const char* stay_env = std::getenv("QUILL_SWARM_BENCH_STAY");
    const int stay = stay_env != nullptr ? std::atoi(stay_env) : 60;
    const fs::path dir = fs::temp_directory_path() / fmt::format("quill-swarm-bench-{}", ::getpid());
    fs::create_directories(dir);
    const pid_t server = spawn({QUILL_DEMO_SERVER, "--port", "0", "--port-file", (dir / "port").string(), "--view", "2",
                                "--compression", "256"},
                               {}, dir / "server.out", "/dev/null");
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::ifstream in(dir / "port");
        std::getline(in, port);
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (server < 0 || port.empty()) {
        state.SkipWithError("the demo server did not start");
        return;
    }
    double cpu = 0, wall = 0, rss_mib = 0;
    int joined = 0, failed = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t swarm = spawn({QUILL_BINARY, "swarm", "127.0.0.1", "--port", port, "--count",
                                   std::to_string(PLAYERS), "--rate", "100", "--stay", std::to_string(stay), "--json"},
                                  {}, dir / "report.json", "/dev/null");
        int status = 0;
        rusage usage{};
        ::wait4(swarm, &status, 0, &usage);
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
        const std::string report = read_file(dir / "report.json");
        joined = field(report, "joined");
        failed = field(report, "failed");
        state.SetIterationTime(wall);
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(dir);
    const double player_seconds = static_cast<double>(PLAYERS) * stay;
    state.counters["joined"] = joined;
    state.counters["failed"] = failed;
    state.counters["cores"] = cpu / wall;
    state.counters["cpu_us_per_player_s"] = cpu / player_seconds * 1e6;
    state.counters["peak_rss_MiB"] = rss_mib;
    state.counters["KiB_per_player"] = rss_mib * 1024 / PLAYERS;
    fmt::print(
        "swarm of {} for {} s: {} joined, {} failed, {:.2f} s processor time over {:.1f} s ({:.3f} cores), "
        "{:.1f} us per player-second, peak {:.1f} MiB ({:.0f} KiB per player)\n",
        PLAYERS, stay, joined, failed, cpu, wall, cpu / wall, cpu / player_seconds * 1e6, rss_mib,
        rss_mib * 1024 / PLAYERS);
}
BENCHMARK(BM_SwarmFiveHundredPlayers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
