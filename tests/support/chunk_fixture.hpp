#pragma once

// Builds chunk columns shaped like a real server's terrain and encodes them as the body of a
// chunk data packet (everything after the packet id), for tests, benchmarks and demo servers.

#include <cstdint>
#include <span>

#include "wire/packet.hpp"
#include "world/chunk.hpp"

namespace quill::test {

// Bits per entry a direct block-state container uses: enough for every state of the game.
inline constexpr unsigned DIRECT_BLOCK_BITS = 15;

// Writes one block-state paletted container for 4096 ids the way the game does: a single
// value when all ids are equal, an indirect palette of at least 4 bits while it fits in 8,
// otherwise direct with DIRECT_BLOCK_BITS.
void write_block_states(wire::PacketBuf& out, std::span<const std::uint32_t> ids);

// Writes one biome paletted container for 64 biome ids (4x4x4): single value, indirect for
// 1-3 bits, otherwise direct with `direct_bits`.
void write_biomes(wire::PacketBuf& out, std::span<const std::uint32_t> biomes, unsigned direct_bits = 7);

// The whole packet body of `column`: coordinates, a heightmaps compound like the game's, the
// section data (biomes vary by section: mostly one, some indirect, one direct), no block
// entities and empty light data.
wire::Bytes encode_chunk_body(const world::ChunkColumn& column);

// A deterministic 24-section column (world y -64..319) of terrain: deepslate and stone with
// ores, caves and water below the surface, a grass and dirt surface with plants and a tree,
// two built-up sections with more than 256 distinct block states (so they are sent direct),
// then air. Block palettes of the solid sections need 4 to 6 bits.
world::ChunkColumn terrain_column(std::int32_t x = 0, std::int32_t z = 0);

// The body of one chunk data packet as an independently written server sends it: column 0,0,
// 24 sections with block containers of every form (single value, indirect 4-8 bits, direct
// 15 bits) and biomes single-valued and 1-bit. Empty when the file cannot be read.
wire::Bytes server_column_body();
inline constexpr std::uint64_t SERVER_COLUMN_NON_AIR = 35168;
inline constexpr std::uint64_t SERVER_COLUMN_FACES = 18920;

}  // namespace quill::test
