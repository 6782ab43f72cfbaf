// decode_chunk_column over a hostile packet body, and the same bytes read as one paletted
// container of each kind. Every decoded section holds exactly 4096 ids.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "world/decode.hpp"

using namespace quill::world;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    std::size_t lines = 0;
    auto column = decode_chunk_column(bytes, [&lines](std::string_view line) {
        FUZZ_CHECK(line.starts_with("blockstates parse: ") || line.starts_with("biomes parse: "));
        ++lines;
    });
    FUZZ_CHECK(lines <= 1);
    if (column) {
        for (const auto& section : column->sections) FUZZ_CHECK(section.block_states.size() == ChunkSection::BLOCKS);
        FUZZ_CHECK(count_non_air(*column) <= column->sections.size() * ChunkSection::BLOCKS);
    } else {
        FUZZ_CHECK(lines == 0);
    }

    for (auto kind : {ContainerKind::BlockStates, ContainerKind::Biomes}) {
        quill::wire::PacketReader r(bytes);
        auto values = read_paletted_container(r, kind);
        if (values) FUZZ_CHECK(values->size() == ChunkSection::BLOCKS && r.position() <= size);
    }
    return 0;
}
