/*
 * Adds fetch, index and registry. fetch downloads a game jar through assets::fetch_jar, whose
 * download events FetchProgress turns into a "downloading" line and a live progress line. index
 * and registry share add_jar_report, which gives each a JAR positional and --out; they differ only
 * in the report they build and how it is rendered.
 */
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "assets/block_registry.hpp"
#include "assets/jar_index.hpp"
#include "assets/manifest.hpp"
#include "main/commands.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/terminal.hpp"
#include "platform/try.hpp"

namespace quill::cli {

namespace {

struct FetchOptions {
    std::string version = "1.21.1";
    std::string kind = "client";
    std::optional<std::string> out;
};

// The "downloading" line, then a progress line while the bytes arrive (on a terminal only).
class FetchProgress : public assets::JarFetchObserver {
public:
    // Each download opens a fresh progress line sized to the expected byte count; the URL passes
    // through redact_url before it is shown.
    void on_download(const assets::Download& download) override {
        print_diagnostic(
            fmt::format("downloading {} ({} bytes)", platform::http::redact_url(download.url), download.size));
        line_.emplace(stderr, download.size);
    }
    // Progress that arrives while no line is open is dropped.
    void on_progress(std::uint64_t received) override {
        if (line_) line_->update(received);
    }
    // Resetting the optional destroys the line, ending it before any later message.
    void on_transfer_end() override { line_.reset(); }

private:
    std::optional<platform::ProgressLine> line_;
};

Status run_fetch(const FetchOptions& options) {
    FetchProgress progress;
    auto fetched = QUILL_TRY(assets::fetch_jar(options.version, options.kind, options.out, progress));
    // "?" when fetch_jar found no Java major version, so the line reads "java ?".
    std::string java = fetched.java_major_version ? std::to_string(*fetched.java_major_version) : "?";
    std::string saved = fmt::format("saved {} ({} bytes, sha1 verified, java {})", fetched.path, fetched.bytes, java);
    // The jar itself went to standard output: the line must not end up inside it.
    if (fetched.to_standard_output) {
        print_diagnostic(saved);
        return {};
    }
    print_line(saved);
    return {};
}

struct JarReportOptions {
    std::string jar;
    std::optional<std::string> out;
};

// The report goes to OUT (no trailing line break; see platform::write_output) or to standard output.
Status emit_report(const JarReportOptions& options, const std::string& text) {
    // Takes text already rendered, so registry can print its own report_text while index prints
    // pretty JSON.
    if (options.out) return platform::write_output(*options.out, std::string_view(text));
    print_report(text);
    return {};
}

Status run_index(const JarReportOptions& options) {
    auto index = QUILL_TRY(assets::build_jar_index(options.jar));
    return emit_report(options, platform::json::pretty(assets::to_json(index)));
}

Status run_registry(const JarReportOptions& options) {
    auto registry = QUILL_TRY(assets::build_block_registry(options.jar));
    return emit_report(options, assets::report_text(registry));
}

// Both commands get the same JAR positional and --out; run is the handler Commands::add calls with
// this command's options.
void add_jar_report(Commands& commands, const char* name, const char* help, Status (*run)(const JarReportOptions&)) {
    auto [command, options] = commands.add(commands.app(), name, help, run);
    command->add_option("JAR", options.jar)->required();
    command->add_option("--out", options.out, "报告输出路径");
}

}  // namespace

void add_fetch(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "fetch", "下载并校验官方客户端/服务端 jar（默认 1.21.1 client）", run_fetch);
    // capture_default_str makes --help show the defaults 1.21.1 and client.
    command->add_option("--version", options.version, "游戏版本")->capture_default_str();
    command->add_option("--kind", options.kind, "client 或 server")->capture_default_str();
    command->add_option("--out", options.out, "输出路径");
}

void add_index(Commands& commands) { add_jar_report(commands, "index", "索引客户端 jar 的资产与数据", run_index); }

void add_registry(Commands& commands) {
    add_jar_report(commands, "registry", "从 blockstates 构建方块注册表", run_registry);
}

}  // namespace quill::cli
