/*
 * Handlers that build a report from a jar or a mod file and print it: an asset index and a block
 * registry (written to --out or printed), a loader manifest, a jar inspection, and the install of
 * a jar's content files into a game directory. Each handler checks the Result of its builder and
 * turns an error into fail() before anything is printed.
 */
#include <cstdio>

#include <fmt/core.h>

#include "assets/block_registry.hpp"
#include "assets/jar_index.hpp"
#include "main/commands.hpp"
#include "mods/jar.hpp"
#include "mods/manifest.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace quill::cli {

namespace {

// The report goes to OUT (replaced atomically, no trailing line break) or to standard output.
Status emit_report(const Args& args, const platform::json::Ordered& report) {
    // Rendered once, so the file and standard output receive the same text.
    std::string text = platform::json::pretty(report);
    if (args.out) return platform::write_file_atomic(*args.out, std::string_view(text));
    print_report(text);
    return {};
}

}  // namespace

Status run_index(const Args& args) {
    auto index = assets::build_jar_index(args.jar);
    if (!index) return fail(index.error());
    return emit_report(args, assets::to_json(*index));
}

Status run_registry(const Args& args) {
    auto registry = assets::build_block_registry(args.jar);
    if (!registry) return fail(registry.error());
    return emit_report(args, assets::to_json(*registry));
}

Status run_mod(const Args& args) {
    auto manifest = mods::read_loader_manifest(args.file);
    if (!manifest) return fail(manifest.error());
    print_report(platform::json::pretty(mods::to_json(*manifest)));
    return {};
}

Status run_jar_inspect(const Args& args) {
    auto inspection = mods::inspect_jar(args.jar);
    if (!inspection) return fail(inspection.error());
    print_report(platform::json::pretty(mods::to_json(*inspection)));
    // Standard output is flushed before the note on stderr, so on a shared terminal the note comes
    // after the JSON; it says the jar's JVM code or mixins cannot run here and only its assets/
    // and data/ can be used.
    if (inspection->needs_jvm) {
        std::fflush(stdout);
        fmt::print(stderr, "注意：该 jar 含有 JVM 字节码或 mixin，本程序无法执行其中的逻辑，只能使用其内容资源（assets/、data/）。\n");
    }
    return {};
}

Status run_jar_install(const Args& args) {
    // Inspected first, so a jar that cannot be read fails before install_content writes anything;
    // the mod id also names the source in the message, "jar" when there is none.
    auto inspection = mods::inspect_jar(args.jar);
    if (!inspection) return fail(inspection.error());
    auto written = mods::install_content(args.jar, args.game_dir);
    if (!written) return fail(written.error());
    print_report(fmt::format("从 {} 解压 {} 个内容文件到 {}", inspection->mod_id.value_or("jar"), *written, args.game_dir));
    return {};
}

}  // namespace quill::cli
