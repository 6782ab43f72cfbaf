// Mesh building speed. Targets on these machines: the demo column in <= 100 us, a 24-section
// terrain column in <= 1 ms. A mesh's lists take about 0.8 MB (demo) to 1.5 MB (terrain), which
// glibc maps fresh for every build and frees again, so each iteration pays first-touch page
// faults; run with MALLOC_MMAP_THRESHOLD_=100000000 MALLOC_TRIM_THRESHOLD_=100000000 to see
// the meshing alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "render/mesh.hpp"

namespace {

using quill::world::ChunkColumn;

// A terrain-shaped column of 24 sections: stone with scattered ores up to a rolling surface
// of dirt and grass, caves cut through the stone, water filling low ground, air above.
ChunkColumn terrain_column() {
    ChunkColumn column;
    column.sections.resize(24);
    for (auto& section : column.sections) section.block_states.assign(4096, 0);
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int z = 0; z < 16; ++z) {
        for (int x = 0; x < 16; ++x) {
            const int surface = 130 + static_cast<int>(8 * std::sin(x * 0.4) + 6 * std::cos(z * 0.3));
            for (int y = 0; y < 384; ++y) {
                std::uint32_t id = 0;
                if (y == 0) {
                    id = 79;  // bedrock
                } else if (y < surface - 4) {
                    const double cave = std::sin(x * 0.7) + std::sin(y * 0.3) + std::sin(z * 0.5);
                    id = cave > 2.0 ? 0 : (next() % 100 < 3 ? 120 + next() % 8 : 1);
                } else if (y < surface) {
                    id = 10;
                } else if (y == surface) {
                    id = 9;
                } else if (y <= 128) {
                    id = 86;  // water
                }
                column.sections[static_cast<std::size_t>(y / 16)]
                    .block_states[static_cast<std::size_t>((y % 16) * 256 + z * 16 + x)] = id;
            }
        }
    }
    return column;
}

void run(benchmark::State& state, const ChunkColumn& column) {
    std::size_t faces = 0;
    for (auto _ : state) {
        auto mesh = quill::render::build_chunk_mesh(column);
        faces = mesh.indices.size() / 6;
        benchmark::DoNotOptimize(mesh);
    }
    state.counters["faces"] = static_cast<double>(faces);
    state.counters["columns/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["blocks/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * column.sections.size() * 4096),
        benchmark::Counter::kIsRate);
}

void BM_MeshDemoColumn(benchmark::State& state) { run(state, quill::render::demo_column()); }
BENCHMARK(BM_MeshDemoColumn)->Unit(benchmark::kMicrosecond);

void BM_MeshTerrainColumn(benchmark::State& state) { run(state, terrain_column()); }
BENCHMARK(BM_MeshTerrainColumn)->Unit(benchmark::kMicrosecond);

void BM_DemoColumnAndMesh(benchmark::State& state) {
    for (auto _ : state) {
        auto mesh = quill::render::build_chunk_mesh(quill::render::demo_column());
        benchmark::DoNotOptimize(mesh);
    }
}
BENCHMARK(BM_DemoColumnAndMesh)->Unit(benchmark::kMicrosecond);

}  // namespace
