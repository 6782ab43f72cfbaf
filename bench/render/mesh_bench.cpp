// Mesh building on the demo column, a column captured from an independent server and a stream
// of 64 distinct terrain columns, with the allocator left as it is. Targets on these machines:
// a terrain column in <= 250 us and no page faults per column once the mesh is reused.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "render/mesh.hpp"
#include "support/page_faults.hpp"
#include "fixtures/chunk_fixture.hpp"
#include "world/decode.hpp"

namespace {

using quill::world::ChunkColumn;

// Meshes the columns in turn into one reused mesh (`warm`), or into a new mesh each time.
void mesh_columns(benchmark::State& state, const std::vector<ChunkColumn>& columns, bool warm) {
    quill::render::ChunkMesh mesh;
    if (warm) {
        for (const auto& column : columns) (void)quill::render::build_chunk_mesh(column, mesh);
    }
    std::size_t next = 0, faces = 0, blocks = 0;
    const quill::bench::FaultCounter faults;
    for (auto _ : state) {
        const ChunkColumn& column = columns[next];
        next = (next + 1) % columns.size();
        if (warm) {
            if (!quill::render::build_chunk_mesh(column, mesh)) {
                state.SkipWithError("mesh over its bound");
                break;
            }
            faces = mesh.indices.size() / 6;
            benchmark::DoNotOptimize(mesh.positions.data());
        } else {
            auto fresh = quill::render::build_chunk_mesh(column);
            faces = fresh.indices.size() / 6;
            benchmark::DoNotOptimize(fresh.positions.data());
        }
        blocks += column.sections.size() * 4096;
    }
    faults.report(state, "faults/column", state.iterations());
    if (columns.size() == 1) state.counters["faces"] = static_cast<double>(faces);
    state.counters["columns/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}

// Only the triangle count, as a report that prints it needs.
void count_faces(benchmark::State& state, const std::vector<ChunkColumn>& columns) {
    std::size_t next = 0;
    std::uint64_t faces = 0;
    const quill::bench::FaultCounter faults;
    for (auto _ : state) {
        faces = quill::render::count_chunk_faces(columns[next]);
        next = (next + 1) % columns.size();
        benchmark::DoNotOptimize(faces);
    }
    faults.report(state, "faults/column", state.iterations());
    if (columns.size() == 1) state.counters["faces"] = static_cast<double>(faces);
    state.counters["columns/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const std::vector<ChunkColumn>& demo() {
    static const std::vector<ChunkColumn> columns{quill::render::demo_column()};
    return columns;
}

void BM_MeshDemoColumnWarm(benchmark::State& state) { mesh_columns(state, demo(), true); }
BENCHMARK(BM_MeshDemoColumnWarm)->Unit(benchmark::kMicrosecond);

void BM_MeshDemoColumnCold(benchmark::State& state) { mesh_columns(state, demo(), false); }
BENCHMARK(BM_MeshDemoColumnCold)->Unit(benchmark::kMicrosecond);

void BM_DemoColumnAndMesh(benchmark::State& state) {
    for (auto _ : state) {
        auto mesh = quill::render::build_chunk_mesh(quill::render::demo_column());
        benchmark::DoNotOptimize(mesh);
    }
}
BENCHMARK(BM_DemoColumnAndMesh)->Unit(benchmark::kMicrosecond);

const std::vector<ChunkColumn>& server_column() {
    static const std::vector<ChunkColumn> columns = [] {
        std::vector<ChunkColumn> out;
        auto column = quill::world::decode_chunk_column(quill::fixtures::server_column_body(), [](std::string_view) {});
        if (column) out.push_back(std::move(*column));
        return out;
    }();
    return columns;
}

const std::vector<ChunkColumn>& terrain_stream() {
    static const std::vector<ChunkColumn> columns = [] {
        std::vector<ChunkColumn> out;
        // Decoded from packet bodies, as a client holds them.
        for (std::int32_t i = 0; i < 64; ++i) {
            auto body = quill::fixtures::encode_chunk_body(quill::fixtures::terrain_column(i, -i));
            auto column = quill::world::decode_chunk_column(body, [](std::string_view) {});
            if (column) out.push_back(std::move(*column));
        }
        return out;
    }();
    return columns;
}

void BM_MeshServerColumnWarm(benchmark::State& state) { mesh_columns(state, server_column(), true); }
BENCHMARK(BM_MeshServerColumnWarm)->Unit(benchmark::kMicrosecond);

void BM_MeshServerColumnCold(benchmark::State& state) { mesh_columns(state, server_column(), false); }
BENCHMARK(BM_MeshServerColumnCold)->Unit(benchmark::kMicrosecond);

void BM_MeshTerrainStreamWarm(benchmark::State& state) { mesh_columns(state, terrain_stream(), true); }
BENCHMARK(BM_MeshTerrainStreamWarm)->Unit(benchmark::kMicrosecond);

void BM_MeshTerrainStreamCold(benchmark::State& state) { mesh_columns(state, terrain_stream(), false); }
BENCHMARK(BM_MeshTerrainStreamCold)->Unit(benchmark::kMicrosecond);

void BM_CountFacesServerColumn(benchmark::State& state) { count_faces(state, server_column()); }
BENCHMARK(BM_CountFacesServerColumn)->Unit(benchmark::kMicrosecond);

void BM_CountFacesTerrainStream(benchmark::State& state) { count_faces(state, terrain_stream()); }
BENCHMARK(BM_CountFacesTerrainStream)->Unit(benchmark::kMicrosecond);

}  // namespace
