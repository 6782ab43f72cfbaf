// Chunk intake speed on a 24-section terrain column shaped like a real server's (4-6 bit
// block palettes, two direct 15-bit sections, varied biomes). Target on these machines:
// decoding >= 500 million block ids/s, i.e. a 98,304-id column in <= 200 us.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "support/chunk_fixture.hpp"
#include "wire/nbt.hpp"
#include "world/decode.hpp"

namespace {

using quill::world::ChunkColumn;

const ChunkColumn& terrain() {
    static const ChunkColumn column = quill::test::terrain_column(3, -5);
    return column;
}

const quill::wire::Bytes& terrain_body() {
    static const quill::wire::Bytes body = quill::test::encode_chunk_body(terrain());
    return body;
}

void ignore_line(std::string_view) {}

// Each decoded column owns 24 sections of 16 KiB. When it is freed, glibc hands the pages at
// the top of the heap back to the system, and the next decode pays for faulting 384 KiB in
// again: on this virtual machine that costs more than the decoding itself. `warm` keeps
// freed memory in the process (as a long-running client's heap does), which measures the
// decoder; the cold variant shows the cost with the allocator's default trimming.
void decode_column(benchmark::State& state, bool warm) {
    constexpr int DEFAULT_TRIM_THRESHOLD = 128 * 1024;
    if (warm) mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    const auto& body = terrain_body();
    std::size_t ids = 0;
    for (auto _ : state) {
        auto column = quill::world::decode_chunk_column(body, ignore_line);
        if (!column) {
            state.SkipWithError(column.error().message().c_str());
            break;
        }
        ids = column->sections.size() * quill::world::ChunkSection::BLOCKS;
        benchmark::DoNotOptimize(column->sections.data());
    }
    if (warm) mallopt(M_TRIM_THRESHOLD, DEFAULT_TRIM_THRESHOLD);
    const auto n = static_cast<double>(state.iterations());
    state.counters["columns/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["block_ids/s"] = benchmark::Counter(n * static_cast<double>(ids), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeChunkColumn(benchmark::State& state) { decode_column(state, true); }
BENCHMARK(BM_DecodeChunkColumn)->Unit(benchmark::kMicrosecond);

void BM_DecodeChunkColumnColdPages(benchmark::State& state) { decode_column(state, false); }
BENCHMARK(BM_DecodeChunkColumnColdPages)->Unit(benchmark::kMicrosecond);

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
