// Times `index` and `registry` on a synthetic jar shaped like a 1.21.1 client jar, against the
// floor of `unzip -p` extracting just the entries each command must read; and `jar-install` of a
// mod jar of 100,000 small entries (target: 15 s).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "assets/block_registry.hpp"
#include "assets/jar_index.hpp"
#include "fixtures/zip_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quill::fixtures::ZipEntrySpec;

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

std::string blockstate(std::mt19937& rng, int i) {
    if (i % 10 == 0) {  // fences, walls and the like use multipart
        std::string cases;
        for (int k = 0; k < 5; ++k) {
            cases += fmt::format(
                R"({}{{"when":{{"side{}":"true"}},"apply":{{"model":"minecraft:block/b{}_side","uvlock":true}}}})",
                k ? "," : "", k, i);
        }
        return fmt::format(R"({{"multipart":[{{"apply":{{"model":"minecraft:block/b{}_post"}}}},{}]}})", i, cases);
    }
    std::string variants;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
        variants += fmt::format(R"({}"facing={},half={}":{{"model":"minecraft:block/b{}_{}","y":{}}})", k ? "," : "",
                                k % 4, k / 4, i, k % 3, (k % 4) * 90);
    }
    return fmt::format(R"({{"variants":{{{}}}}})", variants);
}

// About 13,700 entries: the counts of a 1.21.1 client jar, stored and deflated.
std::vector<ZipEntrySpec> synthetic_jar() {
    std::mt19937 rng(1211);
    std::vector<ZipEntrySpec> e;
    e.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"});
    for (int i = 0; i < 5000; ++i) {
        std::string code = "\xCA\xFE\xBA\xBE" + random_bytes(rng, 400) + std::string(1200 + rng() % 2000, 'a');
        e.push_back({fmt::format("net/minecraft/c{}/C{}.class", i % 97, i), code, true});
    }
    for (int i = 0; i < 1100; ++i)
        e.push_back({fmt::format("assets/minecraft/blockstates/block_{}.json", i), blockstate(rng, i)});
    for (int i = 0; i < 2000; ++i) {
        e.push_back(
            {fmt::format("assets/minecraft/models/block/model_{}.json", i),
             fmt::format(R"({{"parent":"minecraft:block/cube_all","textures":{{"all":"minecraft:block/t{}"}}}})", i)});
    }
    for (int i = 0; i < 1900; ++i) {
        e.push_back(
            {fmt::format("assets/minecraft/models/item/item_{}.json", i),
             fmt::format(R"({{"parent":"minecraft:item/generated","textures":{{"layer0":"minecraft:item/i{}"}}}})",
                         i)});
    }
    for (int i = 0; i < 800; ++i) {
        e.push_back({fmt::format("assets/minecraft/textures/block/t{}.png", i),
                     "\x89PNG\r\n\x1a\n" + random_bytes(rng, 300 + rng() % 600), false});
    }
    std::string lang = "{\n";
    for (int i = 0; i < 6000; ++i) {
        lang += fmt::format(R"(  "block.minecraft.thing_{}": "Thing number {} of the block list"{})", i, i,
                            i + 1 < 6000 ? ",\n" : "\n");
    }
    e.push_back({"assets/minecraft/lang/en_us.json", lang + "}"});
    for (int i = 0; i < 300; ++i) {
        std::string values;
        for (int k = 0; k < 12; ++k)
            values += fmt::format(R"({}"minecraft:block_{}")", k ? "," : "", (i * 7 + k) % 1100);
        e.push_back(
            {fmt::format("data/minecraft/tags/block/tag_{}.json", i), fmt::format(R"({{"values":[{}]}})", values)});
    }
    for (int i = 0; i < 200; ++i) {
        std::string values;
        for (int k = 0; k < 10; ++k)
            values += fmt::format(R"({}"minecraft:item_{}")", k ? "," : "", (i * 5 + k) % 1900);
        e.push_back(
            {fmt::format("data/minecraft/tags/item/tag_{}.json", i), fmt::format(R"({{"values":[{}]}})", values)});
    }
    for (int i = 0; i < 1300; ++i) {
        e.push_back(
            {fmt::format("data/minecraft/recipe/r{}.json", i),
             fmt::format(R"({{"type":"minecraft:crafting_shaped","result":{{"id":"minecraft:item_{}"}}}})", i)});
    }
    for (int i = 0; i < 1100; ++i) {
        e.push_back(
            {fmt::format("data/minecraft/loot_table/blocks/block_{}.json", i),
             fmt::format(
                 R"({{"type":"minecraft:block","pools":[{{"rolls":1,"entries":[{{"name":"minecraft:block_{}"}}]}}]}})",
                 i)});
    }
    return e;
}

// Writes the jar that `entries` makes to a temporary file named after `stem`, once, and removes
// it at exit. Built in a child: the children measured later inherit this process's peak memory
// (Linux carries the high-water mark across exec), so it has to stay small.
fs::path temporary_jar(const char* stem, std::vector<ZipEntrySpec> (*entries)()) {
    fs::path p = fs::temp_directory_path() / fmt::format("{}-{}.jar", stem, ::getpid());
    pid_t pid = ::fork();
    if (pid == 0) {
        quill::fixtures::write_zip(p, entries());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    static std::vector<fs::path> made;
    if (made.empty()) {
        std::atexit([] {
            for (const auto& path : made) {
                std::error_code ec;
                fs::remove(path, ec);
            }
        });
    }
    made.push_back(p);
    return p;
}

const fs::path& jar_path() {
    static const fs::path path = temporary_jar("quill-archives-bench", synthetic_jar);
    return path;
}

struct Child {
    double seconds = 0;  // processor time, user and system: steadier than wall time on a shared machine
    double wall_seconds = 0;
    double max_rss_mib = 0;
    double page_faults = 0;  // each fresh page costs several microseconds on these machines
};

// Runs a program with stdout to /dev/null; wall time and the child's peak resident memory.
Child run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return {};
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    double wall =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), wall, static_cast<double>(usage.ru_maxrss) / 1024.0,
            static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

constexpr std::int64_t ENTRY_COUNT = 13701;

const std::vector<std::string> INDEX_READS = {"assets/minecraft/lang/*.json", "data/minecraft/tags/block/*.json",
                                              "data/minecraft/tags/item/*.json"};
const std::vector<std::string> REGISTRY_READS = {"assets/minecraft/blockstates/*.json"};

std::map<std::string, double> best_seconds;

void record(const std::string& name, double seconds) {
    auto [it, added] = best_seconds.emplace(name, seconds);
    if (!added && seconds < it->second) it->second = seconds;
}

void run_process(benchmark::State& state, const std::string& name, std::vector<std::string> args) {
    Child peak;
    for (auto _ : state) {
        Child c = run_child(args);
        state.SetIterationTime(c.seconds);
        record(name, c.seconds);
        peak.max_rss_mib = std::max(peak.max_rss_mib, c.max_rss_mib);
        peak.page_faults = std::max(peak.page_faults, c.page_faults);
    }
    state.counters["max_rss_MiB"] = peak.max_rss_mib;
    state.counters["page_faults"] = peak.page_faults;
}

void BM_UnzipFloorIndex(benchmark::State& state) {
    std::vector<std::string> args = {"unzip", "-p", jar_path().string()};
    args.insert(args.end(), INDEX_READS.begin(), INDEX_READS.end());
    run_process(state, "unzip-index", args);
}

void BM_UnzipFloorRegistry(benchmark::State& state) {
    std::vector<std::string> args = {"unzip", "-p", jar_path().string()};
    args.insert(args.end(), REGISTRY_READS.begin(), REGISTRY_READS.end());
    run_process(state, "unzip-registry", args);
}

void BM_QuillIndexProcess(benchmark::State& state) {
    run_process(state, "quill-index", {QUILL_BINARY, "index", jar_path().string()});
}

void BM_QuillRegistryProcess(benchmark::State& state) {
    run_process(state, "quill-registry", {QUILL_BINARY, "registry", jar_path().string()});
}

// The same work in process, without program start-up.
double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class F>
void run_in_process(benchmark::State& state, const std::string& name, F&& work) {
    jar_path();
    for (auto _ : state) {
        double start = process_cpu_seconds();
        auto result = work();
        record(name, process_cpu_seconds() - start);
        if (!result) state.SkipWithError(result.error().message().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * ENTRY_COUNT);
}

void BM_BuildJarIndex(benchmark::State& state) {
    run_in_process(state, "work-index", [] { return quill::assets::build_jar_index(jar_path().string()); });
}

void BM_BuildBlockRegistry(benchmark::State& state) {
    run_in_process(state, "work-registry", [] { return quill::assets::build_block_registry(jar_path().string()); });
}

// A mod jar of 100,000 small entries under assets/ and data/, spread over 1,000 directories.
constexpr int MOD_JAR_ENTRIES = 100000;

std::vector<ZipEntrySpec> many_entries_mod() {
    std::vector<ZipEntrySpec> entries;
    entries.push_back({"fabric.mod.json", R"({"schemaVersion": 1, "id": "many", "version": "1"})"});
    for (int i = 0; i < MOD_JAR_ENTRIES; ++i) {
        entries.push_back({fmt::format("{}/many/d{}/f{}.json", i % 4 == 0 ? "data" : "assets", i % 1000, i),
                           fmt::format(R"({{"value": {}}})", i)});
    }
    return entries;
}

const fs::path& mod_jar_path() {
    static const fs::path path = temporary_jar("quill-install-bench", many_entries_mod);
    return path;
}

// Wall time, since the work is mostly the file system's: each run installs into a fresh game
// directory, removed outside the timing.
void BM_QuillJarInstall(benchmark::State& state) {
    double peak_rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path game = fs::temp_directory_path() / fmt::format("quill-install-bench-game-{}", ::getpid());
        std::error_code ec;
        fs::remove_all(game, ec);
        state.ResumeTiming();
        Child c = run_child({QUILL_BINARY, "jar-install", mod_jar_path().string(), "--game-dir", game.string()});
        state.SetIterationTime(c.wall_seconds);
        record("install-wall", c.wall_seconds);
        peak_rss = std::max(peak_rss, c.max_rss_mib);
        state.PauseTiming();
        fs::remove_all(game, ec);
        state.ResumeTiming();
    }
    state.counters["max_rss_MiB"] = peak_rss;
    state.SetItemsProcessed(state.iterations() * MOD_JAR_ENTRIES);
}

BENCHMARK(BM_UnzipFloorIndex)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_QuillIndexProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UnzipFloorRegistry)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_QuillRegistryProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BuildJarIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildBlockRegistry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuillJarInstall)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Best runs (processor time), so that a busy machine distorts the comparison as little as possible.
    // "work" is the command's own work in process; "process" adds the quill program's start-up.
    for (const char* command : {"index", "registry"}) {
        auto floor = best_seconds.find(fmt::format("unzip-{}", command));
        if (floor == best_seconds.end()) continue;
        for (const char* kind : {"work", "quill"}) {
            auto ours = best_seconds.find(fmt::format("{}-{}", kind, command));
            if (ours == best_seconds.end()) continue;
            fmt::print("{} ({}): {:.1f} ms against the unzip -p floor of {:.1f} ms, ratio {:.2f} (target <= 1.5)\n",
                       command, kind == std::string("work") ? "work" : "process", ours->second * 1e3,
                       floor->second * 1e3, ours->second / floor->second);
        }
    }
    if (auto install = best_seconds.find("install-wall"); install != best_seconds.end()) {
        fmt::print("jar-install of {} entries: {:.1f} s wall (target <= 15)\n", MOD_JAR_ENTRIES, install->second);
    }
    return 0;
}
