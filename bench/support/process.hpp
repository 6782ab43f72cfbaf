#pragma once

// Child processes for the benchmarks that run quill as a user does: started with posix_spawn,
// watched through /proc while they run, and their ends told in words.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace quill::bench {

// Starts args[0] (a path, not looked up) with stdout to `out` and stderr to `err` ("/dev/null" to drop it) and
// `env` as its environment, this process's own when empty; -1 when it could not be started.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The environment with HOME in `home` and none of the XDG places, so nothing of the user's is read.
inline std::vector<std::string> environment_with_home(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    return env;
}

// A new directory of this run's own under the system's temporary one, named `prefix`-XXXXXX, so runs side by
// side never share files; empty when it could not be made.
inline std::filesystem::path temporary_directory(std::string_view prefix) {
    std::string path = (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
    if (::mkdtemp(path.data()) == nullptr) return {};
    return path;
}

// The whole file, or nothing when it cannot be read (a child may not have written it yet).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// User + system processor time of a running process, in seconds; -1 when it cannot be read.
inline double cpu_seconds(pid_t pid) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    // The name in parentheses may hold spaces, so the fields are counted from its end.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // Fields from the 3rd (state) on; utime and stime are the 14th and 15th.
    std::vector<std::string> fields;
    std::size_t pos = close_paren + 2;
    while (pos < stat.size() && fields.size() < 13) {
        const auto end = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    if (fields.size() < 13) return -1;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The running process's peak resident set (VmHWM), in MiB; -1 when it cannot be read.
inline double peak_rss_mib(pid_t pid) {
    std::smatch m;
    const std::string status = read_file(fmt::format("/proc/{}/status", pid));
    if (!std::regex_search(status, m, std::regex(R"(VmHWM:\s+([0-9]+) kB)"))) return -1;
    return std::stod(m[1]) / 1024.0;
}

// Whether the child has ended, without waiting; reaps it and fills `status` when it has.
inline bool exited(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

// Stops the child as a user does, with SIGTERM, and reaps it; one still running after `limit` is killed, so a
// run never leaves it behind. Whether it ended within the limit; `status` is its wait status either way.
inline bool stop(pid_t pid, int& status, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    ::kill(pid, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    while (!exited(pid, status)) {
        if (std::chrono::steady_clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A wait status in words, for the error a benchmark stops with.
inline std::string exit_text(int status) {
    if (WIFSIGNALED(status))
        return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    return fmt::format("exit status {}", WEXITSTATUS(status));
}

}  // namespace quill::bench
