/*
 * Runs Java and other tools through posix_spawn and reads back what they report. java_major runs
 * an executable with -version, gathers its combined output through a pipe under a ten-second
 * deadline, reaps it with wait_for and parses the text with parse_java_version. run_logged runs a
 * command with its output appended to a log and waits with the same wait_for, and tail_lines reads
 * the end of such a log.
 */
#include "install/java.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.hpp"

// Passed to posix_spawn so each child inherits this process's environment.
extern char** environ;

namespace quill::install {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits for `pid` until `deadline`, killing it then. Its exit status, or an error.
Result<int> wait_for(pid_t pid, Clock::time_point deadline, std::string_view what) {
    // Polls with WNOHANG every 10 ms so the deadline can be checked between polls; 0 means the
    // child still runs, and EINTR retries. A child ended by a signal reports 128 plus its number,
    // so SIGKILL gives 137.
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return fail(ErrorKind::Io, "wait for {}: {}", what, std::strerror(errno));
        // A blocking waitpid after the kill reaps the child, so no zombie is left.
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return fail(ErrorKind::TimedOut, "{} did not finish in time", what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The pointers borrow argv's strings, so they are valid only while argv lives; posix_spawn needs
// the closing null.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Result<unsigned> parse_java_version(std::string_view output) {
    // Skips the 9 characters of `version "`; in `"21.0.3"` the number then reads 21 and stops at
    // the dot.
    auto at = output.find("version \"");
    if (at == std::string_view::npos) return fail(ErrorKind::Malformed, "no version in `java -version` output");
    std::string_view text = output.substr(at + 9);
    unsigned first = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
    if (ec != std::errc() || first == 0) return fail(ErrorKind::Malformed, "no version in `java -version` output");
    // Old versions number as 1.x, so a 1 followed by a dot yields the second number; if that
    // cannot be read, 1 is returned.
    if (first == 1 && end < text.data() + text.size() && *end == '.') {
        unsigned second = 0;
        auto [end2, ec2] = std::from_chars(end + 1, text.data() + text.size(), second);
        if (ec2 == std::errc()) return second;  // "1.8.0_392" is Java 8
    }
    return first;
}

Result<unsigned> java_major(const fs::path& java) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(ErrorKind::Io, "run {}: {}", java.string(), std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<std::string> argv{java.string(), "-version"};
    auto args = c_args(argv);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, java.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return fail(ErrorKind::Io, "run {}: {}", java.string(), std::strerror(rc));
    }
    // The output is a few lines; more than 64 KiB is not a Java's.
    std::string output;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    // Ends on end of file, a read error, the deadline or the 64 KiB cap, which can be overshot by
    // one 4096-byte buffer because it is checked before appending.
    while (output.size() < 65536) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{pipe_fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // The exit status is only reaped, not checked; the parsed output alone decides the result.
    auto status = wait_for(pid, deadline, java.string() + " -version");
    if (!status) return fail(std::move(status.error()));
    auto major = parse_java_version(output);
    if (!major) return wrap(major.error(), "run {} -version", java.string());
    return major;
}

// Returns the first match in PATH order; empty entries are skipped, and directories are rejected
// because X_OK also succeeds on searchable ones.
fs::path find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string_view rest = path;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

Result<int> run_logged(const std::vector<std::string>& argv, const fs::path& directory, const fs::path& log,
                       std::chrono::seconds timeout) {
    if (argv.empty()) return fail(ErrorKind::Usage, "nothing to run");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in order: the log opens on 1 before it is copied to 2 and before the chdir,
    // so a relative log path resolves against the parent's working directory.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    auto args = c_args(argv);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(ErrorKind::Io, "run {}: {}", argv[0], std::strerror(rc));
    return wait_for(pid, Clock::now() + timeout, argv[0]);
}

std::string tail_lines(const fs::path& file, std::size_t lines) {
    // A file that read_file rejects, here with a 64 MiB limit, gives an empty string.
    auto text = platform::read_file(file, std::uint64_t{64} << 20);
    if (!text) return {};
    std::string_view view = *text;
    while (!view.empty() && view.back() == '\n') view.remove_suffix(1);
    // Trailing newlines go first, then newlines are counted backward: for `a\nb\nc\n` and 2 lines
    // the newlines at 3 and 1 are seen and `b\nc` is returned. A count of 0 never matches and
    // yields the whole text.
    std::size_t start = view.size();
    std::size_t seen = 0;
    while (start > 0) {
        auto nl = view.rfind('\n', start - 1);
        if (nl == std::string_view::npos) {
            start = 0;
            break;
        }
        if (++seen == lines) {
            start = nl + 1;
            break;
        }
        start = nl;
    }
    std::string_view tail = view.substr(start);
    return std::string(tail);
}

}  // namespace quill::install
