#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "wire/packet.hpp"
#include "world/chunk.hpp"

namespace quill::world {

// Which thresholds a paletted container's bits-per-entry byte follows.
//   BlockStates: 0 single value, 1-8 indirect, 9+ direct.
//   Biomes:      0 single value, 1-3 indirect, 4+ direct (the game switches to direct above 3).
enum class ContainerKind { BlockStates, Biomes };

// Receives each diagnostic line the decoder writes (without its line break).
using LineSink = std::function<void(std::string_view)>;

// Decodes the body of a chunk data packet (everything after the packet id). A section whose
// containers cannot be read ends the section loop with a "blockstates parse: …" or
// "biomes parse: …" line on standard error (or `diagnostics`); the column keeps the sections
// completed before it.
Result<ChunkColumn> decode_chunk_column(std::span<const std::uint8_t> body);
Result<ChunkColumn> decode_chunk_column(std::span<const std::uint8_t> body, const LineSink& diagnostics);

// The same into an existing column, reusing the storage of the sections it already holds:
// decoding column after column into one ChunkColumn allocates nothing once it has grown. On
// failure the column's contents are unspecified.
Status decode_chunk_column_into(std::span<const std::uint8_t> body, ChunkColumn& column, const LineSink& diagnostics);

// Reads one paletted container and expands it to 4096 values in y-z-x order.
Result<std::vector<std::uint32_t>> read_paletted_container(wire::PacketReader& reader,
                                                           ContainerKind kind = ContainerKind::BlockStates);

// Reads a VarInt count and that many big-endian 64-bit integers.
Result<std::vector<std::int64_t>> read_long_array(wire::PacketReader& reader);

}  // namespace quill::world
