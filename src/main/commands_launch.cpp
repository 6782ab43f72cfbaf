/*
 * Starts an installed game version. It picks or builds the account, completes any missing install
 * files and assembles the Java command line. Then it does one of three things: prints that command
 * line with secrets hidden, spawns the game in its own session and returns, or runs the game as a
 * child and relays its output. In the attached case quill passes SIGINT, SIGTERM and SIGHUP on to
 * the game, waits for it to end and passes on its exit status. After a failed exit it names any
 * crash report written during the run and repeats the game's last output lines.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "auth/account_store.hpp"
#include "auth/sign_in.hpp"
#include "install/installer.hpp"
#include "install/launch.hpp"
#include "main/commands.hpp"
#include "main/install_support.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/terminal.hpp"
#include "platform/try.hpp"

// quill's own environment, handed unchanged to the spawned game.
extern char** environ;

namespace quill::cli {

namespace {

namespace fs = std::filesystem;

struct LaunchCliOptions {
    std::optional<std::string> version;
    std::optional<std::string> account;
    std::optional<std::string> offline;
    std::optional<std::string> game_dir;
    std::optional<std::string> server;
    std::string java = "auto";
    unsigned memory = 2048;
    std::optional<unsigned> width;
    std::optional<unsigned> height;
    std::vector<std::string> jvm_args;
    std::optional<std::string> log;
    bool dry_run = false;
    bool detach = false;
};

// How many trailing output lines Tail keeps for the failure summary.
constexpr std::size_t TAIL_LINES = 20;

// The Xbox user id the game token was issued for: a claim of the token itself (a JWT), so no
// request is needed. Empty when the token is not one.
std::string xuid_of(std::string_view token) {
    // A JWT has three dot-separated parts; without a second dot there is no payload part, and the
    // result is empty.
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos) return {};
    std::string payload(token.substr(first + 1, second - first - 1));
    // The payload is base64url, so '-' and '_' become '+' and '/' and the padding is restored: a
    // 22-character payload gets two '=' to reach 24.
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (payload.size() % 4 != 0) payload += '=';
    auto bytes = platform::base64_decode(payload);
    // A failed decode or parse, a payload that is not an object, or an xuid that is not a string
    // all give an empty string rather than an error.
    if (!bytes) return {};
    auto claims = platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!claims || !claims->is_object()) return {};
    auto xuid = claims->find("xuid");
    return xuid != claims->end() && xuid->is_string() ? xuid->get<std::string>() : std::string();
}

install::LaunchAccount from_stored(const auth::StoredAccount& stored) {
    install::LaunchAccount out;
    out.name = stored.name;
    out.uuid = stored.uuid.to_simple();
    out.access_token = stored.access_token;
    // Only Microsoft accounts get an xuid and a client id; every other stored kind launches as
    // "mojang" with both left empty.
    if (stored.kind == auth::StoredKind::Microsoft) {
        out.user_type = "msa";
        out.xuid = xuid_of(stored.access_token);
        out.client_id = stored.client_id;
    } else {
        out.user_type = "mojang";
    }
    return out;
}

// The stored account (its game token refreshed first when it has expired, and stored), the
// offline player, or the only stored account.
Result<install::LaunchAccount> choose_account(const LaunchCliOptions& options) {
    if (options.offline) {
        // Offline names must be 1 to 16 characters. The UUID comes from platform::offline_uuid of
        // the name, the token is the placeholder "0", and the last two fields stay empty.
        if (options.offline->empty() || options.offline->size() > 16) {
            return fail(ErrorKind::Usage, "bad offline name {}", *options.offline);
        }
        return install::LaunchAccount{
            *options.offline, platform::offline_uuid(*options.offline).to_simple(), "0", "legacy", "", ""};
    }
    // The locked list stays open until after the save below, so a refreshed token is written back
    // to the same list it was read from.
    auto locked = QUILL_TRY(auth::LockedAccounts::open(auth::accounts_path()));
    auto& list = locked.list();
    auth::StoredAccount* account = nullptr;
    if (options.account) {
        account = list.find(*options.account);
        if (account == nullptr) return fail(auth::no_such_account(*options.account));
    } else if (list.accounts.size() == 1) {
        account = &list.accounts.front();
    } else if (list.accounts.empty()) {
        return fail(ErrorKind::Usage,
                    "no stored account: add one with `quill accounts add-microsoft`, or play with --offline NAME");
    } else {
        std::string names;
        for (const auto& a : list.accounts) names += (names.empty() ? "" : ", ") + a.name;
        return fail(ErrorKind::Usage, "more than one stored account; choose one with --account: {}", names);
    }
    // The list is saved only when the refresh changed the account, so an unexpired token causes no
    // write.
    auto changed = QUILL_TRY(auth::refresh_if_expired(*account, auth::unix_now()));
    if (changed) QUILL_TRY(locked.save());
    return from_stored(*account);
}

// The game's exit status, for main to pass on.
volatile sig_atomic_t game_pid = 0;

// Runs as a signal handler, so it only reads the sig_atomic_t pid and calls kill; while game_pid
// is 0 the signal is dropped.
void forward_signal(int signal) {
    if (game_pid > 0) ::kill(static_cast<pid_t>(game_pid), signal);
}

using CrashReports = std::map<fs::path, fs::file_time_type>;

// The regular files under crash-reports/ and when each last changed.
CrashReports crash_reports(const fs::path& game_dir) {
    CrashReports out;
    std::error_code ec;
    // With the error_code overloads, a missing or unreadable crash-reports directory gives an
    // empty map instead of throwing; an entry whose time cannot be read is skipped.
    for (const auto& entry : fs::directory_iterator(game_dir / "crash-reports", ec)) {
        if (!entry.is_regular_file(ec)) continue;
        auto time = entry.last_write_time(ec);
        if (!ec) out.emplace(entry.path(), time);
    }
    return out;
}

// The newest report written during the run: one that was not there before, or changed since.
// (Compared with the list from before the run, not with a clock: file times come from a
// coarser clock than the one a process reads.)
std::optional<fs::path> new_crash_report(const fs::path& game_dir, const CrashReports& before) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const auto& [path, time] : crash_reports(game_dir)) {
        auto old = before.find(path);
        // A path seen before with the same time is old. Of the rest the latest time wins, so a new
        // file and one rewritten during the run yield whichever changed last.
        if (old != before.end() && old->second == time) continue;
        if (!best || time > best_time) {
            best = path;
            best_time = time;
        }
    }
    return best;
}

// The last lines of what the game wrote, from both of its streams.
class Tail {
public:
    // A line may be split across calls, so its unfinished part waits in partial_. A line is cut at
    // 4096 characters, and further bytes up to the newline are dropped.
    void add(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n') {
                push();
            } else if (partial_.size() < 4096) {
                partial_ += c;
            }
        }
    }
    // An unterminated last line still counts. The lines are moved out, so this is meant to be
    // called once, at the end.
    std::deque<std::string> finish() {
        if (!partial_.empty()) push();
        return std::move(lines_);
    }

private:
    void push() {
        lines_.push_back(std::move(partial_));
        partial_.clear();
        // Only the newest TAIL_LINES are kept: the 21st push drops the oldest.
        if (lines_.size() > TAIL_LINES) lines_.pop_front();
    }
    std::string partial_;
    std::deque<std::string> lines_;
};

// write may accept only part of the bytes, so this loops until all are written; it retries on
// EINTR and fails on any other error.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::Io, "write the game's output: {}", std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The pointers point into args, so args must outlive the result and must not be resized. The
// trailing null ends argv as exec requires.
std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

Status detach(const install::LaunchCommand& command, const fs::path& game_dir, const std::optional<std::string>& log) {
    std::vector<std::string> args = command.argv();
    auto argv = c_args(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The detached game reads nothing from quill's terminal. Its standard input is /dev/null, and
    // its standard error is a copy of standard output, which appends to the log (created with mode
    // 0600) or goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = log ? *log : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, game_dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: closing the terminal or quill's process group leaves the game running.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawn takes command.java as a path without searching PATH. It returns an error number
    // instead of setting errno, hence strerror(rc).
    int rc = ::posix_spawn(&pid, command.java.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(ErrorKind::Io, "start {}: {}", command.java, std::strerror(rc));
    print_line(fmt::format("started the game (pid {})", pid));
    return {};
}

Status run_game(const install::LaunchCommand& command, const fs::path& game_dir,
                const std::optional<std::string>& log) {
    int log_fd = -1;
    if (log) {
        // The log is opened first, so a bad path fails before anything starts; O_CLOEXEC keeps
        // this descriptor out of the game, which writes only to the pipes.
        log_fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd < 0) return fail(ErrorKind::Io, "open {}: {}", *log, std::strerror(errno));
    }
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the game. The dup2 actions below give the game plain
    // copies on descriptors 1 and 2, which survive exec, while its standard input stays quill's.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return fail(ErrorKind::Io, "start the game: {}", std::strerror(errno));
    }
    std::vector<std::string> args = command.argv();
    auto argv = c_args(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, game_dir.c_str());
    // Taken before the spawn, so any report the game writes during the run counts as new or
    // changed.
    const CrashReports reports_before = crash_reports(game_dir);
    pid_t pid = -1;

    // Signals for the game are passed on to it; quill waits for it to end.
    struct sigaction forward {};
    // The handlers go in before the spawn and are restored only after waitpid, so these signals
    // reach the game instead of ending quill. One that arrives before game_pid is set is dropped
    // by forward_signal.
    forward.sa_handler = forward_signal;
    // No SA_RESTART is set, so poll, read and waitpid below can fail with EINTR, and each of them
    // retries.
    sigemptyset(&forward.sa_mask);
    struct sigaction old_int {
    }, old_term{}, old_hup{};
    ::sigaction(SIGINT, &forward, &old_int);
    ::sigaction(SIGTERM, &forward, &old_term);
    ::sigaction(SIGHUP, &forward, &old_hup);
    // quill closes its write ends right after spawning, so each pipe reports end of file once the
    // game's copies are closed; while quill held them, the loop below could never end.
    int rc = ::posix_spawn(&pid, command.java.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // game_pid is set only on success, and from then on forward_signal passes signals to the game.
    if (rc == 0) game_pid = pid;

    Tail tail;
    Status copied;
    if (rc == 0) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // The loop runs until both streams reach end of file or fail. A finished stream gets fd
        // -1, which poll ignores.
        int open_streams = 2;
        char buffer[16384];
        while (open_streams > 0) {
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open_streams;
                    continue;
                }
                std::string_view piece(buffer, static_cast<std::size_t>(n));
                tail.add(piece);
                // With --log both streams go to the one file; otherwise the game's standard output
                // goes to quill's standard output and its standard error to quill's standard
                // error.
                const int target = log_fd >= 0 ? log_fd : (i == 0 ? 1 : 2);
                // After the first failed write the copying stops, but reading goes on so the game
                // never blocks on a full pipe; that error is returned at the end.
                if (copied) copied = write_all(target, piece);
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    if (rc == 0) {
        // The wait happens only after both pipes have closed, and it is retried on EINTR.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    // Cleared before the old handlers return, so a late signal no longer targets the reaped pid.
    game_pid = 0;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    if (log_fd >= 0) ::close(log_fd);
    if (rc != 0) return fail(ErrorKind::Io, "start {}: {}", command.java, std::strerror(rc));

    // A death by signal maps to 128 plus the signal's number, as shells do: SIGKILL (9) gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) {
        // Pending standard output is flushed first so that it appears before the diagnostics.
        std::fflush(stdout);
        print_diagnostic(WIFEXITED(status) ? fmt::format("the game exited with status {}", code)
                                           : fmt::format("the game was ended by signal {} ({})", WTERMSIG(status),
                                                         ::strsignal(WTERMSIG(status))));
        if (auto report = new_crash_report(game_dir, reports_before)) {
            print_diagnostic(fmt::format("crash report: {}", report->string()));
        }
        auto lines = tail.finish();
        if (!lines.empty()) {
            print_diagnostic(fmt::format("the last {} lines of its output:", lines.size()));
            for (const auto& line : lines) print_diagnostic(line);
        }
    }
    // The exit code is passed on even when it is 0 or copying failed; the returned status reports
    // only the copying.
    set_exit_status(code);
    return copied;
}

Status run_launch(const LaunchCliOptions& cli) {
    // --width and --height must be given together or not at all.
    if (cli.width.has_value() != cli.height.has_value()) {
        return fail(ErrorKind::Usage, "--width and --height go together");
    }
    fs::path game_dir = QUILL_TRY(game_directory(cli.game_dir));
    std::error_code ec;
    // Made absolute before it reaches the installer, the command builder and the spawned game's
    // chdir.
    game_dir = fs::absolute(game_dir, ec);
    // The server address is only validated here, so a bad one fails before any install work; the
    // raw string is what goes into the settings.
    if (cli.server) QUILL_TRY(install::parse_server(*cli.server));
    const std::string version = cli.version ? *cli.version : QUILL_TRY(install::newest_installed(game_dir));
    // The account (a token refresh, or the crypto library for an offline UUID) is settled while
    // the install is checked.
    auto account_future = std::async(std::launch::async, [&cli] { return choose_account(cli); });

    // What is missing is installed first; a complete install is checked without a request.
    install::InstallOptions options;
    options.version = version;
    options.game_dir = game_dir;
    options.java = cli.java;
    options.sources = QUILL_TRY(install::sources_from_settings());
    platform::ProgressLine line(stderr, 0);
    options.on_progress = install_progress(line);
    auto installed = install::install(options);
    line.finish();
    install::LaunchAccount account = QUILL_TRY(account_future.get());
    if (!installed) return wrap(installed.error(), "install {}", version);
    if (!installed->failures.empty()) {
        print_install_failures(installed->failures);
        return fail("{} of the version's files could not be installed", installed->failures.size());
    }

    install::LaunchSettings settings;
    settings.game_dir = game_dir;
    settings.java = installed->java;
    settings.memory_mib = cli.memory;
    if (cli.width) settings.resolution = std::pair{*cli.width, *cli.height};
    settings.server = cli.server;
    settings.jvm_args = cli.jvm_args;
    settings.legacy_assets = installed->legacy_assets;
    const install::Environment env = install::this_machine();
    auto command = QUILL_TRY(install::build_launch_command(*installed->version, env, account, settings));

    if (cli.dry_run) {
        // The token is a secret: never shown, wherever it stands.
        auto hide = [&](std::string text) {
            // Tokens shorter than 8 characters are not searched for. After each replacement the
            // search resumes past the three stars.
            if (account.access_token.size() >= 8) {
                for (auto at = text.find(account.access_token); at != std::string::npos;
                     at = text.find(account.access_token, at + 3)) {
                    text.replace(at, account.access_token.size(), "***");
                }
            }
            return text;
        };
        platform::json::Ordered out;
        out["java"] = command.java;
        out["jvm"] = platform::json::Ordered::array();
        for (const auto& a : command.jvm) out["jvm"].push_back(hide(a));
        out["main_class"] = command.main_class;
        out["game"] = platform::json::Ordered::array();
        for (std::size_t i = 0; i < command.game.size(); ++i) {
            // The value after --accessToken is masked whole, whatever its length.
            const bool token = i > 0 && command.game[i - 1] == "--accessToken";
            out["game"].push_back(token ? std::string("***") : hide(command.game[i]));
        }
        out["classpath"] = command.classpath;
        out["natives_directory"] = command.natives_dir.string();
        out["working_directory"] = game_dir.string();
        print_report(platform::json::pretty(out));
        return {};
    }
    // Natives are extracted only for a real launch, after the dry-run return.
    QUILL_TRY(install::extract_natives(*installed->version, env, game_dir));
    // With --detach quill returns once the game has started; otherwise it stays until the game
    // exits.
    if (cli.detach) return detach(command, game_dir, cli.log);
    return run_game(command, game_dir, cli.log);
}

}  // namespace

void add_launch(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "launch", "启动已安装（或先补全安装）的游戏版本", run_launch);
    command->add_option("VERSION", options.version, "版本号（默认最新安装的版本）");
    auto* account = command->add_option("--account", options.account, "使用已保存的账户");
    command->add_option("--offline", options.offline, "以离线玩家名启动")->excludes(account);
    command->add_option("--game-dir", options.game_dir, "游戏目录（默认 ~/.minecraft）");
    command->add_option("--server", options.server, "启动后直接进入服务器 HOST[:PORT]");
    command->add_option("--java", options.java, "Java：auto、system、mojang 或 java 可执行文件路径")
        ->capture_default_str();
    command->add_option("--memory", options.memory, "最大堆内存（MiB）")
        ->capture_default_str()
        ->check(decimal<unsigned>())
        ->check(CLI::Range(128u, 1u << 20));
    command->add_option("--width", options.width, "窗口宽度")
        ->check(decimal<unsigned>())
        ->check(CLI::Range(1u, 16384u));
    command->add_option("--height", options.height, "窗口高度")
        ->check(decimal<unsigned>())
        ->check(CLI::Range(1u, 16384u));
    // allow_extra_args(false) makes each --jvm-arg take exactly one value, so it is repeated for
    // several.
    command->add_option("--jvm-arg", options.jvm_args, "附加的 JVM 参数（可重复）")->allow_extra_args(false);
    command->add_option("--log", options.log, "把游戏输出写入文件");
    command->add_flag("--dry-run", options.dry_run, "只打印完整命令行（JSON），不启动");
    command->add_flag("--detach", options.detach, "在独立会话中启动并立即返回");
}

}  // namespace quill::cli
