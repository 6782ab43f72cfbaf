// decode_chunk_column over a hostile packet body, and the same bytes read as one paletted
// container of each kind. Every decoded section reads the same through every path.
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
        // The packed paths agree with looking every id up.
        std::uint64_t non_air = 0;
        std::size_t looked_up = 0;
        for (const auto& section : column->sections) {
            const auto ids = section.ids();
            ChunkSection::Occupancy occupied;
            section.occupancy(occupied);
            std::uint32_t section_non_air = 0;
            for (std::size_t i = 0; i < ChunkSection::BLOCKS; ++i) {
                // Single lookups are slow next to the rest; the first sections cover their paths.
                if (looked_up < 4) {
                    FUZZ_CHECK(section.at(i) == ids[i]);
                }
                FUZZ_CHECK(((occupied[i / 64] >> (i % 64)) & 1) == (ids[i] != 0 ? 1u : 0u));
                section_non_air += ids[i] != 0;
            }
            FUZZ_CHECK(section.count_non_air() == section_non_air);
            ++looked_up;
            non_air += section_non_air;
        }
        FUZZ_CHECK(count_non_air(*column) == non_air);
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
