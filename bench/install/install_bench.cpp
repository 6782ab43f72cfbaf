// `quill install` of a version shaped like 1.21.1 (80 libraries, about 3,900 asset objects with
// sizes drawn like the real index, a Java runtime; about 50 MB in all) from a loopback mirror, as
// the whole process a user runs:
// - a fresh install: files/s (target at least 2,000), MB/s, processor time and peak memory
//   (target at most 64 MiB), and its page faults;
// - the run again over the complete install: wall time (target at most 0.3 s), no request made;
// - `quill launch --dry-run` over that install: quill's own share before it would start the JVM
//   (target at most 30 ms and 32 MiB);
// - `--verify`: every file hashed again, in bytes/s (target at least 1 GB/s), from the page cache
//   and, where the benchmark may drop the cache, from the disk.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "support/game_fixture.hpp"
#include "support/game_mirror.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quill::bench;

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;
    double peak_mib = 0;
    long minor_faults = 0;
    long major_faults = 0;
    int status = -1;
};

// A child's peak memory from wait4 counts what its parent had at the fork (the child starts in
// the parent's image), and this process holds the mirror's 60 MB. So quill is started by a small
// launcher forked before the mirror exists, which reports each run's usage back over a pipe.
class Launcher {
public:
    Launcher() {
        if (::pipe(requests_) != 0 || ::pipe(answers_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(requests_[1]);
            ::close(answers_[0]);
            serve(requests_[0], answers_[1]);
            ::_exit(0);
        }
        ::close(requests_[0]);
        ::close(answers_[1]);
    }
    ~Launcher() {
        ::close(requests_[1]);
        ::close(answers_[0]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    Run run(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out,
            const fs::path& err) {
        std::string request;
        auto put = [&](const std::string& text) {
            const auto size = static_cast<std::uint32_t>(text.size());
            request.append(reinterpret_cast<const char*>(&size), sizeof size);
            request += text;
        };
        put(std::to_string(args.size()));
        for (const auto& a : args) put(a);
        put(std::to_string(env.size()));
        for (const auto& e : env) put(e);
        put(out.string());
        put(err.string());
        const auto size = static_cast<std::uint32_t>(request.size());
        Run run;
        if (::write(requests_[1], &size, sizeof size) != sizeof size ||
            ::write(requests_[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            ::read(answers_[0], &run, sizeof run) != sizeof run) {
            run.status = -1;
        }
        return run;
    }

private:
    static bool read_all(int fd, void* data, std::size_t size) {
        auto* at = static_cast<char*>(data);
        while (size > 0) {
            ssize_t n = ::read(fd, at, size);
            if (n <= 0) return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static void serve(int in, int out) {
        while (true) {
            std::uint32_t size = 0;
            if (!read_all(in, &size, sizeof size)) return;
            std::string request(size, '\0');
            if (!read_all(in, request.data(), size)) return;
            std::size_t at = 0;
            auto take = [&] {
                std::uint32_t length = 0;
                std::memcpy(&length, request.data() + at, sizeof length);
                at += sizeof length;
                std::string text = request.substr(at, length);
                at += length;
                return text;
            };
            std::vector<std::string> args(std::stoul(take()));
            for (auto& a : args) a = take();
            std::vector<std::string> env(std::stoul(take()));
            for (auto& e : env) e = take();
            const fs::path out_path = take();
            const fs::path err_path = take();
            Run run;
            const auto start = Clock::now();
            const pid_t pid = spawn(args, env, out_path, err_path);
            if (pid > 0) {
                int status = 0;
                rusage usage{};
                ::wait4(pid, &status, 0, &usage);
                run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
                run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
                run.minor_faults = usage.ru_minflt;
                run.major_faults = usage.ru_majflt;
            }
            if (::write(out, &run, sizeof run) != sizeof run) return;
        }
    }

    int requests_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
    pid_t pid_ = -1;
};

Run run_install(Launcher& launcher, const std::vector<std::string>& env, const fs::path& game, const fs::path& scratch,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{QUILL_BINARY, "install", "1.21.1", "--java", "mojang", "--game-dir", game.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // QUILL_INSTALL_BENCH_JOBS=N runs with --jobs N (to compare settings, e.g. over a delayed link).
    if (const char* jobs = std::getenv("QUILL_INSTALL_BENCH_JOBS"); jobs != nullptr && *jobs != '\0') {
        args.insert(args.end(), {"--jobs", jobs});
    }
    return launcher.run(args, env, scratch / "out.json", scratch / "err.txt");
}

void BM_InstallLikeRelease(benchmark::State& state) {
    Launcher launcher;
    quill::test::GameMirror mirror;
    const auto game = quill::test::make_game(
        mirror,
        quill::test::GameOptions{.libraries = 80, .assets = 3900, .asset_bytes = 40 << 20, .client_bytes = 6 << 20});
    const fs::path scratch = temporary_directory("quill-install-bench");
    std::vector<std::string> env = environment_with_home(scratch);
    // QUILL_INSTALL_BENCH_DELAY_MS=N: every answer of the mirror waits N ms, as a far host does.
    if (const char* delay = std::getenv("QUILL_INSTALL_BENCH_DELAY_MS"); delay != nullptr && *delay != '\0') {
        mirror.set_delay(std::chrono::milliseconds(std::atoi(delay)));
    }
    for (const auto& [name, value] : game.env) env.push_back(name + "=" + value);
    std::size_t files = game.vanilla_files.size() + game.runtime_files.size();

    for (auto _ : state) {
        fs::remove_all(scratch / "game");
        mirror.clear_requests();
        Run fresh = run_install(launcher, env, scratch / "game", scratch);
        if (fresh.status != 0) {
            state.SkipWithError(
                fmt::format("fresh install: status {}: {}", fresh.status, read_file(scratch / "err.txt")).c_str());
            break;
        }
        const std::size_t requests = mirror.requests().size();
        mirror.clear_requests();
        Run again = run_install(launcher, env, scratch / "game", scratch);
        const std::size_t again_requests = mirror.requests().size();
        Run verify = run_install(launcher, env, scratch / "game", scratch, {"--verify"});
        if (again.status != 0 || verify.status != 0 || again_requests != 0) {
            state.SkipWithError("the second run failed or asked the mirror");
            break;
        }
        const double megabytes = static_cast<double>(game.total_bytes) / 1e6;
        state.counters["files"] = static_cast<double>(files);
        state.counters["requests"] = static_cast<double>(requests);
        state.counters["MB"] = megabytes;
        state.counters["fresh_s"] = fresh.seconds;
        state.counters["fresh_files_per_s"] = static_cast<double>(files) / fresh.seconds;
        state.counters["fresh_MB_per_s"] = megabytes / fresh.seconds;
        state.counters["fresh_cpu_s"] = fresh.cpu_seconds;
        state.counters["fresh_peak_MiB"] = fresh.peak_mib;
        state.counters["fresh_minor_faults"] = static_cast<double>(fresh.minor_faults);
        state.counters["rerun_s"] = again.seconds;
        state.counters["rerun_cpu_s"] = again.cpu_seconds;
        state.counters["rerun_peak_MiB"] = again.peak_mib;
        state.counters["verify_s"] = verify.seconds;
        state.counters["verify_GB_per_s"] = megabytes / 1000 / verify.seconds;
        state.counters["verify_peak_MiB"] = verify.peak_mib;
        // `quill launch` up to the moment it would start the JVM: --dry-run does all of that work
        // (the install's fast path, the account, the command line) and prints instead.
        std::vector<double> launch_seconds;
        Run launch;
        for (int i = 0; i < 5; ++i) {
            launch = launcher.run({QUILL_BINARY, "launch", "1.21.1", "--offline", "Steve", "--java", "mojang",
                                   "--dry-run", "--game-dir", (scratch / "game").string()},
                                  env, scratch / "launch.json", scratch / "err.txt");
            if (launch.status != 0) {
                state.SkipWithError(fmt::format("launch --dry-run: {}", read_file(scratch / "err.txt")).c_str());
                break;
            }
            launch_seconds.push_back(launch.seconds);
        }
        std::sort(launch_seconds.begin(), launch_seconds.end());
        if (!launch_seconds.empty()) state.counters["launch_s"] = launch_seconds[launch_seconds.size() / 2];
        state.counters["launch_cpu_s"] = launch.cpu_seconds;
        state.counters["launch_peak_MiB"] = launch.peak_mib;
        // The hashing alone: what --verify costs beyond the run that trusts the record.
        state.counters["verify_hash_GB_per_s"] = megabytes / 1000 / std::max(verify.seconds - again.seconds, 1e-6);
        // From the disk rather than the page cache, where this machine lets the benchmark drop it.
        ::sync();
        if (FILE* drop = std::fopen("/proc/sys/vm/drop_caches", "w")) {
            const bool dropped = std::fputs("3", drop) >= 0;
            if (std::fclose(drop) == 0 && dropped) {
                Run cold = run_install(launcher, env, scratch / "game", scratch, {"--verify"});
                state.counters["verify_cold_s"] = cold.seconds;
                state.counters["verify_cold_GB_per_s"] = megabytes / 1000 / cold.seconds;
                state.counters["verify_cold_major_faults"] = static_cast<double>(cold.major_faults);
            }
        }
    }
    // QUILL_INSTALL_BENCH_KEEP=1 keeps the installed game (for profiling runs over it by hand).
    if (const char* keep = std::getenv("QUILL_INSTALL_BENCH_KEEP"); keep != nullptr && *keep == '1') {
        std::fprintf(stderr, "kept %s\n", (scratch / "game").c_str());
        return;
    }
    fs::remove_all(scratch);
}

BENCHMARK(BM_InstallLikeRelease)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
