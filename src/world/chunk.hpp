#pragma once

#include <cstdint>
#include <vector>

namespace quill::world {

// 16x16x16 block-state ids in y-z-x order: index = y * 256 + z * 16 + x.
struct ChunkSection {
    static constexpr std::size_t BLOCKS = 4096;
    std::vector<std::uint32_t> block_states;
};

// One column of sections, bottom first. Only id 0 is air.
struct ChunkColumn {
    std::int32_t x = 0;
    std::int32_t z = 0;
    std::vector<ChunkSection> sections;

    // Block at column-local (x, y, z), x and z in 0..15, y from the bottom of the first section.
    // Positions outside the stored sections read as air.
    std::uint32_t block_at(int x, int y, int z) const;
};

std::uint64_t count_non_air(const ChunkColumn& column);

}  // namespace quill::world
