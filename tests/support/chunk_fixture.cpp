#include "support/chunk_fixture.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <vector>

namespace quill::test {
namespace {

using world::ChunkColumn;
using world::ChunkSection;

unsigned bits_for(std::size_t distinct) {
    return distinct <= 1 ? 0 : static_cast<unsigned>(std::bit_width(distinct - 1));
}

// Packs values of `bits` bits, least significant first, never spanning two longs.
void write_packed(wire::PacketBuf& out, std::span<const std::uint32_t> values, unsigned bits) {
    const std::size_t per_long = 64 / bits;
    const std::size_t longs = (values.size() + per_long - 1) / per_long;
    out.write_varint(static_cast<std::int32_t>(longs));
    for (std::size_t l = 0; l < longs; ++l) {
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < per_long && l * per_long + k < values.size(); ++k) {
            word |= static_cast<std::uint64_t>(values[l * per_long + k]) << (k * bits);
        }
        out.write_i64(static_cast<std::int64_t>(word));
    }
}

void write_container(wire::PacketBuf& out, std::span<const std::uint32_t> values, unsigned min_indirect,
                     unsigned max_indirect, unsigned direct_bits) {
    std::vector<std::uint32_t> palette;
    std::unordered_map<std::uint32_t, std::uint32_t> index_of;
    std::vector<std::uint32_t> indices(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto [it, added] = index_of.try_emplace(values[i], static_cast<std::uint32_t>(palette.size()));
        if (added) palette.push_back(values[i]);
        indices[i] = it->second;
    }
    if (palette.size() == 1) {
        out.write_u8(0);
        out.write_varint(static_cast<std::int32_t>(palette[0]));
        out.write_varint(0);
        return;
    }
    unsigned bits = std::max(bits_for(palette.size()), min_indirect);
    if (bits <= max_indirect) {
        out.write_u8(static_cast<std::uint8_t>(bits));
        out.write_varint(static_cast<std::int32_t>(palette.size()));
        for (auto id : palette) out.write_varint(static_cast<std::int32_t>(id));
        write_packed(out, indices, bits);
        return;
    }
    out.write_u8(static_cast<std::uint8_t>(direct_bits));
    write_packed(out, values, direct_bits);
}

// Deterministic hash of a block position and a salt, for repeatable "random" terrain.
std::uint32_t hash(int x, int y, int z, std::uint32_t salt) {
    std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) * 0xC2B2AE3D27D4EB4Full ^
                      static_cast<std::uint64_t>(static_cast<std::uint32_t>(z)) * 0x165667B19E3779F9ull ^ salt;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h);
}

// Block-state ids in the range of the game's states (all below 2^15).
namespace id {
constexpr std::uint32_t AIR = 0, STONE = 1, GRANITE = 2, DIORITE = 4, ANDESITE = 6, GRASS_BLOCK = 9, DIRT = 10,
                        BEDROCK = 79, WATER = 80, LAVA = 96, GRAVEL = 118, OAK_LOG_Y = 137, COAL_ORE = 127,
                        DEEPSLATE_COAL_ORE = 128, IRON_ORE = 129, DEEPSLATE_IRON_ORE = 130, GOLD_ORE = 123,
                        DEEPSLATE_GOLD_ORE = 124, LAPIS_ORE = 520, DEEPSLATE_LAPIS_ORE = 521,
                        OAK_LEAVES_FIRST = 252, SHORT_GRASS = 2005, DANDELION = 2031, POPPY = 2032,
                        REDSTONE_ORE = 5734, DEEPSLATE_REDSTONE_ORE = 5736, DIAMOND_ORE = 4274,
                        DEEPSLATE_DIAMOND_ORE = 4275, CAVE_AIR = 12817, COPPER_ORE = 22942,
                        DEEPSLATE_COPPER_ORE = 22943, TUFF = 21081, GLOW_LICHEN_FIRST = 6777,
                        DEEPSLATE = 24905, BUILT_FIRST = 9000;
}  // namespace id

std::uint32_t underground(int x, int y, int z, int surface) {
    const std::uint32_t r = hash(x, y, z, 1) % 1000;
    const bool deep = y < 0;
    // Caves: a few blobs of air, water at their floor in the upper layers.
    if ((hash(x / 4, y / 4, z / 4, 2) % 9) == 0) {
        if (!deep && r < 60) return id::GLOW_LICHEN_FIRST + r % 12;
        if (!deep && y < 20 && r < 150) return id::WATER;
        if (deep && r < 100) return id::LAVA;
        return r % 2 ? id::CAVE_AIR : id::AIR;
    }
    if (y < -59 && hash(x, y, z, 3) % 5 < static_cast<std::uint32_t>(-59 - y + 1)) return id::BEDROCK;
    if (deep) {
        if (r < 8) return id::DEEPSLATE_COAL_ORE;
        if (r < 16) return id::DEEPSLATE_IRON_ORE;
        if (r < 20) return id::DEEPSLATE_GOLD_ORE;
        if (r < 24) return id::DEEPSLATE_REDSTONE_ORE;
        if (r < 26) return id::DEEPSLATE_LAPIS_ORE;
        if (r < 27) return id::DEEPSLATE_DIAMOND_ORE;
        if (r < 30) return id::DEEPSLATE_COPPER_ORE;
        if (r < 80) return id::TUFF;
        return id::DEEPSLATE;
    }
    if (y >= surface - 4) return id::DIRT;
    if (r < 12) return id::COAL_ORE;
    if (r < 20) return id::IRON_ORE;
    if (r < 22) return id::GOLD_ORE;
    if (r < 25) return id::REDSTONE_ORE + r % 2;
    if (r < 26) return id::LAPIS_ORE;
    if (r < 27) return id::DIAMOND_ORE;
    if (r < 32) return id::COPPER_ORE;
    if (r < 40) return id::GRAVEL;
    if (r < 45) return id::DIRT;
    if (r < 90) return id::GRANITE + (hash(x / 3, y / 3, z / 3, 4) % 3) * 2;  // granite, diorite, andesite
    return id::STONE;
}

std::uint32_t surface_block(int x, int y, int z, int surface) {
    if (y < surface) return underground(x, y, z, surface);
    if (y == surface) return id::GRASS_BLOCK;
    // One oak tree in the middle of the column; plants on the grass elsewhere.
    const int dx = (x & 15) - 8, dz = (z & 15) - 8, top = surface + 7;
    if (dx == 0 && dz == 0 && y < top) return id::OAK_LOG_Y;
    if (y >= surface + 4 && y <= top + 1 && dx * dx + dz * dz + (y - top + 1) * (y - top + 1) <= 10) {
        return id::OAK_LEAVES_FIRST + hash(x, y, z, 5) % 28;  // distance, persistence, waterlogging
    }
    if (y == surface + 1) {
        const std::uint32_t r = hash(x, y, z, 6) % 100;
        if (r < 30) return id::SHORT_GRASS;
        if (r < 33) return id::DANDELION;
        if (r < 35) return id::POPPY;
    }
    return id::AIR;
}

}  // namespace

void write_block_states(wire::PacketBuf& out, std::span<const std::uint32_t> ids) {
    write_container(out, ids, 4, 8, DIRECT_BLOCK_BITS);
}

void write_biomes(wire::PacketBuf& out, std::span<const std::uint32_t> biomes, unsigned direct_bits) {
    write_container(out, biomes, 1, 3, direct_bits);
}

wire::Bytes encode_chunk_body(const ChunkColumn& column) {
    wire::PacketBuf out;
    out.write_i32(column.x);
    out.write_i32(column.z);

    // Heightmaps: a compound of two long arrays holding, per x/z, one more than the highest
    // non-air y, packed like the game does.
    const int height = static_cast<int>(column.sections.size()) * 16;
    std::vector<std::uint32_t> heights(256, 0);
    for (int z = 0; z < 16; ++z) {
        for (int x = 0; x < 16; ++x) {
            for (int y = height - 1; y >= 0; --y) {
                if (column.block_at(x, y, z) != 0) {
                    heights[static_cast<std::size_t>(z * 16 + x)] = static_cast<std::uint32_t>(y + 1);
                    break;
                }
            }
        }
    }
    const unsigned height_bits = std::max(1u, bits_for(static_cast<std::size_t>(height) + 1));
    wire::PacketBuf packed;
    write_packed(packed, heights, height_bits);
    wire::PacketReader longs(packed.bytes());
    const auto long_count = *longs.read_varint();
    out.write_u8(10);
    for (const char* name : {"MOTION_BLOCKING", "WORLD_SURFACE"}) {
        out.write_u8(12);
        const std::string_view n(name);
        out.write_u16(static_cast<std::uint16_t>(n.size()));
        out.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()));
        out.write_i32(long_count);
        out.write_bytes(longs.remaining());
    }
    out.write_u8(0);

    wire::PacketBuf data;
    for (std::size_t s = 0; s < column.sections.size(); ++s) {
        const auto ids = column.sections[s].ids();
        data.write_u16(static_cast<std::uint16_t>(std::count_if(ids.begin(), ids.end(), [](auto v) { return v; })));
        write_block_states(data, ids);
        std::vector<std::uint32_t> biomes(64, 1);  // plains
        if (s < 4) {
            for (std::size_t i = 0; i < 64; ++i) biomes[i] = (i % 7 == 0) ? 12 : 5;  // deep dark, dripstone caves
        } else if (s == 6) {
            for (std::size_t i = 0; i < 64; ++i) biomes[i] = 20 + static_cast<std::uint32_t>(i % 3);
        } else if (s == 10) {
            for (std::size_t i = 0; i < 64; ++i) biomes[i] = 30 + static_cast<std::uint32_t>(i % 10);  // direct
        }
        write_biomes(data, biomes);
    }
    out.write_varint(static_cast<std::int32_t>(data.size()));
    out.write_bytes(data.bytes());

    out.write_varint(0);  // block entities
    // Light data: sky and block light masks, their empty masks, then no light arrays.
    for (int i = 0; i < 6; ++i) out.write_varint(0);
    return out.take();
}

ChunkColumn terrain_column(std::int32_t cx, std::int32_t cz) {
    constexpr int SECTIONS = 24, MIN_Y = -64;
    ChunkColumn column;
    column.x = cx;
    column.z = cz;
    std::vector<std::vector<std::uint32_t>> sections(SECTIONS, std::vector<std::uint32_t>(ChunkSection::BLOCKS, id::AIR));
    for (int z = 0; z < 16; ++z) {
        for (int x = 0; x < 16; ++x) {
            const int wx = cx * 16 + x, wz = cz * 16 + z;
            const int surface = 100 + static_cast<int>(hash(wx / 5, 0, wz / 5, 7) % 7) - 3;
            for (int s = 0; s < SECTIONS; ++s) {
                auto& ids = sections[static_cast<std::size_t>(s)];
                for (int ly = 0; ly < 16; ++ly) {
                    const int y = MIN_Y + s * 16 + ly;
                    std::uint32_t block = id::AIR;
                    if (s == 11 || s == 12) {
                        // A player's build: hundreds of distinct states, so the section is sent direct.
                        block = id::BUILT_FIRST + hash(wx, y, wz, 8) % 600;
                    } else if (y <= surface + 9) {
                        block = surface_block(wx, y, wz, surface);
                    }
                    ids[static_cast<std::size_t>(ly * 256 + z * 16 + x)] = block;
                }
            }
        }
    }
    for (const auto& ids : sections) column.sections.emplace_back(ids);
    return column;
}

}  // namespace quill::test
