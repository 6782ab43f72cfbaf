// Chunk intake: decoding a chunk data packet body and counting its non-air blocks, on a column
// captured from an independent server (24 sections, every container form) and on a stream of
// 64 distinct columns, with the allocator left as it is. Targets on these machines: <= 35 us
// per column and no page faults per column once warm.
#include <benchmark/benchmark.h>

#include <vector>

#include "fixtures/chunk_fixture.hpp"
#include "support/page_faults.hpp"
#include "wire/nbt.hpp"
#include "world/decode.hpp"

namespace {

using quill::world::ChunkColumn;

const ChunkColumn& terrain() {
    static const ChunkColumn column = quill::fixtures::terrain_column(3, -5);
    return column;
}

const quill::wire::Bytes& terrain_body() {
    static const quill::wire::Bytes body = quill::fixtures::encode_chunk_body(terrain());
    return body;
}

// The captured column first, then 63 generated terrain columns, each different.
const std::vector<quill::wire::Bytes>& column_stream() {
    static const std::vector<quill::wire::Bytes> bodies = [] {
        std::vector<quill::wire::Bytes> out{quill::fixtures::server_column_body()};
        for (std::int32_t i = 1; i < 64; ++i)
            out.push_back(quill::fixtures::encode_chunk_body(quill::fixtures::terrain_column(i, -i)));
        return out;
    }();
    return bodies;
}

void ignore_line(std::string_view) {}

// Decode + count into one reused column (`warm`), or into a new column each time (`cold`: the
// old way, every section's storage allocated and freed per column).
void decode_and_count(benchmark::State& state, const std::vector<quill::wire::Bytes>& bodies, bool warm) {
    ChunkColumn column;
    std::uint64_t non_air = 0;
    std::size_t next = 0, bytes = 0;
    // One pass before measuring, so the reused column has grown to its working size.
    if (warm) {
        for (const auto& body : bodies) (void)quill::world::decode_chunk_column_into(body, column, ignore_line);
    }
    const quill::bench::FaultCounter faults;
    for (auto _ : state) {
        const auto& body = bodies[next];
        next = (next + 1) % bodies.size();
        bytes += body.size();
        if (warm) {
            if (!quill::world::decode_chunk_column_into(body, column, ignore_line)) {
                state.SkipWithError("column does not decode");
                break;
            }
            non_air = quill::world::count_non_air(column);
        } else {
            auto fresh = quill::world::decode_chunk_column(body, ignore_line);
            if (!fresh) {
                state.SkipWithError("column does not decode");
                break;
            }
            non_air = quill::world::count_non_air(*fresh);
        }
        benchmark::DoNotOptimize(non_air);
    }
    faults.report(state, "faults/column", state.iterations());
    state.counters["columns/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (bodies.size() == 1) state.counters["non_air"] = static_cast<double>(non_air);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_DecodeCountServerColumnWarm(benchmark::State& state) {
    static const std::vector<quill::wire::Bytes> one{quill::fixtures::server_column_body()};
    decode_and_count(state, one, true);
}
BENCHMARK(BM_DecodeCountServerColumnWarm)->Unit(benchmark::kMicrosecond);

void BM_DecodeCountServerColumnCold(benchmark::State& state) {
    static const std::vector<quill::wire::Bytes> one{quill::fixtures::server_column_body()};
    decode_and_count(state, one, false);
}
BENCHMARK(BM_DecodeCountServerColumnCold)->Unit(benchmark::kMicrosecond);

void BM_DecodeCountStreamWarm(benchmark::State& state) { decode_and_count(state, column_stream(), true); }
BENCHMARK(BM_DecodeCountStreamWarm)->Unit(benchmark::kMicrosecond);

void BM_DecodeCountStreamCold(benchmark::State& state) { decode_and_count(state, column_stream(), false); }
BENCHMARK(BM_DecodeCountStreamCold)->Unit(benchmark::kMicrosecond);

void BM_CountNonAir(benchmark::State& state) {
    const auto& column = terrain();
    for (auto _ : state) benchmark::DoNotOptimize(quill::world::count_non_air(column));
    const auto n = static_cast<double>(state.iterations());
    state.counters["columns/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["block_ids/s"] = benchmark::Counter(n * 24 * 4096, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountNonAir)->Unit(benchmark::kMicrosecond);

// The column's heightmaps compound (two 37-long arrays, as the game sends them).
void BM_SkipHeightmaps(benchmark::State& state) {
    const auto& body = terrain_body();
    const auto nbt = std::span(body).subspan(9);
    std::size_t consumed = 0;
    for (auto _ : state) {
        quill::wire::PacketReader reader(nbt);
        if (!quill::wire::skip_nbt(reader, body[8])) {
            state.SkipWithError("heightmaps do not skip");
            return;
        }
        consumed = reader.position();
        benchmark::DoNotOptimize(consumed);
    }
    state.counters["consumed"] = static_cast<double>(consumed);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(consumed));
}
BENCHMARK(BM_SkipHeightmaps);

// A block-entity-like tree: a list of 64 compounds, each with a name, coordinates, a nested
// item list and a text value; exercises names, nesting and every payload kind.
quill::wire::Bytes entity_tree() {
    quill::wire::PacketBuf b;
    auto name = [&b](std::uint8_t tag, std::string_view n) {
        b.write_u8(tag);
        b.write_u16(static_cast<std::uint16_t>(n.size()));
        b.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()));
    };
    b.write_u8(10);
    b.write_i32(64);
    for (int i = 0; i < 64; ++i) {
        name(8, "id");
        b.write_u16(15);
        b.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>("minecraft:chest"), 15));
        for (const char* axis : {"x", "y", "z"}) {
            name(3, axis);
            b.write_i32(i);
        }
        name(9, "Items");
        b.write_u8(10);
        b.write_i32(4);
        for (int k = 0; k < 4; ++k) {
            name(1, "Slot");
            b.write_u8(static_cast<std::uint8_t>(k));
            name(1, "Count");
            b.write_u8(16);
            name(8, "id");
            b.write_u16(15);
            b.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>("minecraft:stone"), 15));
            b.write_u8(0);
        }
        name(12, "data");
        b.write_i32(4);
        for (int k = 0; k < 4; ++k) b.write_i64(k);
        name(6, "angle");
        b.write_i64(0);
        b.write_u8(0);
    }
    return b.take();
}

void BM_SkipNbtTree(benchmark::State& state) {
    const auto tree = entity_tree();
    for (auto _ : state) {
        quill::wire::PacketReader reader(tree);
        if (!quill::wire::skip_nbt(reader, 9) || reader.left() != 0) {
            state.SkipWithError("tree does not skip");
            return;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tree.size()));
}
BENCHMARK(BM_SkipNbtTree);

}  // namespace
