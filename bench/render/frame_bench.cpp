// Frame times of the live view while chunk columns stream in and after: the window on Mesa's
// software rasteriser (under a private Xvfb when no display is set) at 1280 x 720, fed terrain
// columns in batches the way a server sends them once the window is up. Prints the 50th and
// 99th-percentile frame times while streaming and after, the time from the first column's
// arrival to the first frame that shows it, how long the window took to open, and what meshing
// one column costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/chunk_fixture.hpp"
#include "fixtures/virtual_display.hpp"
#include "render/window.hpp"
#include "render/world_feed.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Xvfb for the life of the program, unless a display is already set.
void use_private_display() {
    if (std::getenv("DISPLAY") != nullptr) return;
    static const quill::fixtures::VirtualDisplay display;
    if (!display.name().empty()) ::setenv("DISPLAY", display.name().c_str(), 1);
}

// Columns nearest first, as a server sends them around the player.
std::vector<std::pair<int, int>> spiral(int radius) {
    std::vector<std::pair<int, int>> out;
    for (int x = -radius; x <= radius; ++x) {
        for (int z = -radius; z <= radius; ++z) out.emplace_back(x, z);
    }
    std::ranges::stable_sort(out, {}, [](const auto& c) { return std::max(std::abs(c.first), std::abs(c.second)); });
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

// The feed the window sees, noting when the window first asks it for meshes.
class WindowReady final : public quill::render::SceneFeed {
public:
    explicit WindowReady(quill::render::WorldFeed& world) : world_(world) {}
    quill::Status poll(std::chrono::microseconds budget, std::vector<quill::render::SceneMesh>& ready) override {
        polled = true;
        return world_.poll(budget, ready);
    }
    bool complete() const override { return world_.complete(); }
    bool take_home(quill::render::CameraPose& pose) override { return world_.take_home(pose); }

    std::atomic<bool> polled{false};

private:
    quill::render::WorldFeed& world_;
};

void BM_LiveViewFrames(benchmark::State& state) {
    use_private_display();
    const int radius = static_cast<int>(state.range(0));
    const auto order = spiral(radius);
    // Encoding is the server's work; the columns are made before the clock starts.
    std::vector<quill::world::ChunkColumn> columns;
    for (const auto& [x, z] : order) columns.push_back(quill::fixtures::terrain_column(x, z));

    // Faces of the middle column with all its neighbours present: what one column costs to draw.
    quill::render::SceneMesher mesher;
    const auto middle =
        mesher.mesh(quill::fixtures::terrain_column(0, 0),
                    {.east = &columns[0], .west = &columns[0], .south = &columns[0], .north = &columns[0]});
    state.counters["faces_per_column"] = static_cast<double>(middle.indices.size() / 6);
    {
        // What one column costs to mesh: a frame gives meshing a budget of 8 ms.
        constexpr int RUNS = 10;
        const auto start = Clock::now();
        for (int i = 0; i < RUNS; ++i) {
            benchmark::DoNotOptimize(mesher.mesh(columns[0], {.east = &columns[0], .west = &columns[0]}));
        }
        state.counters["mesh_ms_per_column"] =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count() / RUNS;
    }

    for (auto _ : state) {
        quill::render::WorldFeed world({.expected_columns = columns.size()});
        WindowReady feed(world);
        std::atomic<bool> stop{false};
        std::optional<Clock::time_point> first_arrival;
        const auto opened = Clock::now();
        std::thread server([&] {
            // As in `quill view`, whose session is read between frames: nothing arrives before
            // the window is up.
            while (!feed.polled && !stop) std::this_thread::sleep_for(1ms);
            // Batches of up to 25 columns, 50 ms apart (a server's tick is 50 ms).
            for (std::size_t i = 0; i < columns.size() && !stop; ++i) {
                if (i > 0 && i % 25 == 0) std::this_thread::sleep_for(50ms);
                if (i == 0) first_arrival = Clock::now();
                world.add_column(columns[i]);
            }
        });
        quill::render::FrameLog log;
        quill::render::WindowRequest request{.feed = &feed, .take_screenshot = true, .frames = 120, .frame_log = &log};
        quill::render::Screenshot shot;
        const auto shown = quill::render::open_window(request, shot, std::filesystem::path(QUILL_BINARY).parent_path());
        stop = true;
        server.join();
        if (!shown) {
            state.SkipWithError(shown.error().message().c_str());
            return;
        }
        std::vector<double> streaming, after;
        for (std::size_t i = 1; i < log.frame_starts.size(); ++i) {
            const double ms =
                std::chrono::duration<double, std::milli>(log.frame_starts[i] - log.frame_starts[i - 1]).count();
            (log.frames_before_complete && i > *log.frames_before_complete ? after : streaming).push_back(ms);
        }
        state.counters["columns"] = static_cast<double>(columns.size());
        state.counters["frames"] = static_cast<double>(log.frame_starts.size());
        state.counters["p99_ms_streaming"] = percentile(streaming, 0.99);
        state.counters["p99_ms_after"] = percentile(after, 0.99);
        state.counters["p50_ms_streaming"] = percentile(streaming, 0.5);
        state.counters["p50_ms_after"] = percentile(after, 0.5);
        if (!log.frame_starts.empty()) {
            state.counters["window_start_ms"] =
                std::chrono::duration<double, std::milli>(log.frame_starts.front() - opened).count();
        }
        if (first_arrival && log.first_mesh_shown) {
            state.counters["first_frame_ms"] =
                std::chrono::duration<double, std::milli>(*log.first_mesh_shown - *first_arrival).count();
        }
    }
}
// 25 columns (view distance 2) and 441 (view distance 10); one window run each.
BENCHMARK(BM_LiveViewFrames)->Arg(0)->Arg(2)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
