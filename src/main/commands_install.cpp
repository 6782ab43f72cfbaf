/*
 * Builds the install subcommand. Its parsed options are turned into installer options, and the
 * installer runs with a progress line on standard error. The outcome is printed as a JSON report.
 * Files that failed are listed before the report, and the command still fails afterwards so a
 * rerun fetches only the rest. The launch command reuses the game directory, progress and failure
 * helpers defined here.
 */
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "install/installer.hpp"
#include "main/commands.hpp"
#include "main/install_support.hpp"
#include "platform/json.hpp"
#include "platform/terminal.hpp"
#include "platform/try.hpp"

namespace quill::cli {

namespace {

// These defaults are what the command line shows: the latest release, automatic Java and 32
// parallel downloads.
struct InstallCliOptions {
    std::string version = "release";
    std::optional<std::string> loader;
    std::optional<std::string> game_dir;
    std::string java = "auto";
    unsigned jobs = 32;
    bool verify = false;
};

Status run_install(const InstallCliOptions& cli) {
    install::InstallOptions options;
    options.version = cli.version;
    if (cli.loader) options.loader = QUILL_TRY(install::parse_loader(*cli.loader));
    options.game_dir = QUILL_TRY(game_directory(cli.game_dir));
    options.java = cli.java;
    options.jobs = cli.jobs;
    options.verify = cli.verify;
    options.sources = QUILL_TRY(install::sources_from_settings());

    // One line on a terminal, redrawn at most ten times a second; nothing otherwise.
    platform::ProgressLine line(stderr, 0);
    options.on_progress = install_progress(line);
    const auto start = std::chrono::steady_clock::now();
    auto installed = install::install(options);
    line.finish();
    if (!installed) return fail(std::move(installed.error()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Failures are printed and the report is still written before failing, so the counts of what
    // did succeed are not lost.
    print_install_failures(installed->failures);
    platform::json::Ordered report;
    report["version"] = installed->version_id;
    report["java"] = installed->java;
    report["downloaded"] = installed->downloaded;
    report["reused"] = installed->reused;
    report["failed"] = installed->failures.size();
    report["bytes"] = installed->bytes;
    // Rounded to milliseconds: 12.34567 seconds becomes 12346 / 1000, reported as 12.346.
    report["seconds"] = std::round(seconds * 1000) / 1000;
    print_report(platform::json::pretty(report));
    if (!installed->failures.empty()) {
        return fail("{} of the files could not be installed; run again to fetch only what is missing",
                    installed->failures.size());
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> game_directory(const std::optional<std::string>& given) {
    if (given) return std::filesystem::path(*given);
    const char* home = std::getenv("HOME");
    // An empty HOME is refused like a missing one, because it would turn the default into the
    // relative path .minecraft.
    if (home == nullptr || *home == '\0') return fail(ErrorKind::Usage, "HOME is not set; give --game-dir");
    return std::filesystem::path(home) / ".minecraft";
}

std::function<void(const install::Progress&)> install_progress(platform::ProgressLine& line) {
    // The line is captured by reference, so the callback may run only while that ProgressLine
    // lives; both callers finish the line right after install returns.
    return [&line](const install::Progress& p) {
        if (p.files_total == 0) return;  // nothing to fetch: nothing to show
        line.update(p.bytes_done, p.bytes_total, fmt::format("{}/{} files, ", p.files_done, p.files_total));
    };
}

void print_install_failures(const std::vector<install::DownloadFailure>& failures) {
    for (const auto& failure : failures) {
        // The " from " part appears only when there is a URL; without one this prints as "failed:
        // PATH: reason".
        print_diagnostic(fmt::format("failed: {}{}{}: {}", failure.path, failure.url.empty() ? "" : " from ",
                                     failure.url, failure.reason.chain()));
    }
}

void add_install(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "install",
                     "安装游戏版本所需的全部文件（库、资源、Java 运行时、加载器），校验并可续传", run_install);
    command->add_option("VERSION", options.version, "版本号，release（最新正式版）或 snapshot")->capture_default_str();
    command->add_option("--loader", options.loader, "加载器：fabric[:版本] 或 neoforge[:版本]");
    command->add_option("--game-dir", options.game_dir, "游戏目录（默认 ~/.minecraft）");
    command->add_option("--java", options.java, "Java：auto、system、mojang 或 java 可执行文件路径")
        ->capture_default_str();
    command->add_option("--jobs", options.jobs, "每个主机同时进行的下载数")
        ->capture_default_str()
        ->check(decimal<unsigned>())
        ->check(CLI::Range(1u, 256u));
    command->add_flag("--verify", options.verify, "重新计算所有已有文件的 SHA-1");
}

}  // namespace quill::cli
