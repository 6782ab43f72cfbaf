#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "assets/block_registry.hpp"
#include "assets/jar_index.hpp"
#include "assets/manifest.hpp"
#include "main/commands.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace quill::cli {

namespace {

struct FetchOptions {
    std::string version = "1.21.1";
    std::string kind = "client";
    std::optional<std::string> out;
};

Status run_fetch(const FetchOptions& options) {
    auto manifest = assets::fetch_version_manifest();
    if (!manifest) return fail(manifest.error());
    auto entry = std::find_if(manifest->versions.begin(), manifest->versions.end(),
                              [&](const assets::ManifestVersion& v) { return v.id == options.version; });
    if (entry == manifest->versions.end()) return fail("version {} not found in manifest", options.version);

    auto version = assets::fetch_version_json(entry->url);
    if (!version) return fail(version.error());
    auto download = version->downloads.find(options.kind);
    if (download == version->downloads.end()) return fail("no download named {}", options.kind);

    fmt::print(stderr, "downloading {} ({} bytes)\n", platform::http::redact_url(download->second.url),
               download->second.size);
    std::fflush(stderr);
    auto bytes = assets::download_bytes(download->second.url);
    if (!bytes) return fail(bytes.error());
    if (auto checked = assets::verify_sha1(platform::as_bytes(*bytes), download->second.sha1); !checked) {
        return fail(checked.error());
    }

    std::string out = options.out ? *options.out : fmt::format("{}-{}.jar", options.kind, options.version);
    // Only verified bytes reach the path, and never as a partly written file.
    if (auto written = platform::write_file_atomic(out, std::string_view(*bytes)); !written) {
        return fail(written.error());
    }
    std::string java = version->java_version ? std::to_string(version->java_version->major_version) : "?";
    print_report(fmt::format("saved {} ({} bytes, sha1 verified, java {})", out, bytes->size(), java));
    return {};
}

struct JarReportOptions {
    std::string jar;
    std::optional<std::string> out;
};

// The report goes to OUT (replaced atomically, no trailing line break) or to standard output.
Status emit_report(const JarReportOptions& options, const platform::json::Ordered& report) {
    std::string text = platform::json::pretty(report);
    if (options.out) return platform::write_file_atomic(*options.out, std::string_view(text));
    print_report(text);
    return {};
}

Status run_index(const JarReportOptions& options) {
    auto index = assets::build_jar_index(options.jar);
    if (!index) return fail(index.error());
    return emit_report(options, assets::to_json(*index));
}

Status run_registry(const JarReportOptions& options) {
    auto registry = assets::build_block_registry(options.jar);
    if (!registry) return fail(registry.error());
    return emit_report(options, assets::to_json(*registry));
}

void add_jar_report(Commands& commands, const char* name, const char* help, Status (*run)(const JarReportOptions&)) {
    auto [command, options] = commands.add(commands.app(), name, help, run);
    command->add_option("JAR", options.jar)->required();
    command->add_option("--out", options.out, "报告输出路径");
}

}  // namespace

void add_fetch(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "fetch", "下载并校验官方客户端/服务端 jar（默认 1.21.1 client）", run_fetch);
    command->add_option("--version", options.version, "游戏版本")->capture_default_str();
    command->add_option("--kind", options.kind, "client 或 server")->capture_default_str();
    command->add_option("--out", options.out, "输出路径");
}

void add_index(Commands& commands) { add_jar_report(commands, "index", "索引客户端 jar 的资产与数据", run_index); }

void add_registry(Commands& commands) {
    add_jar_report(commands, "registry", "从 blockstates 构建方块注册表", run_registry);
}

}  // namespace quill::cli
