#include "world/decode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "wire/nbt.hpp"

namespace quill::world {
namespace {

using wire::PacketReader;

constexpr std::size_t ENTRIES = ChunkSection::BLOCKS;

// The game's tallest dimension is 4064 blocks. Each section costs 16 KiB once expanded from as
// little as 5 bytes, so a bound keeps a hostile column from claiming gigabytes.
constexpr std::size_t MAX_SECTIONS = 4064 / 16;

// The packed longs of a container, left in the packet: decoded on the fly while unpacking,
// never copied.
struct LongView {
    std::span<const std::uint8_t> bytes;

    std::size_t size() const { return bytes.size() / 8; }
    std::uint64_t operator[](std::size_t i) const {
        std::uint64_t v;
        std::memcpy(&v, bytes.data() + i * 8, 8);
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        return v;
    }
};

Result<LongView> read_long_view(PacketReader& reader) {
    auto count = reader.read_varint();
    // Checked against what remains before anything is taken, so no count from the wire
    // sizes an allocation.
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > reader.left() / 8) return fail("long array len");
    auto bytes = reader.read_bytes(static_cast<std::size_t>(*count) * 8);
    if (!bytes) return fail("long");
    return LongView{*bytes};
}

// Unpacks 4096 entries of `bits` bits each, least significant first, never spanning two
// longs. Missing longs read as 0; `map` turns a raw entry into the stored value.
template <class Map>
void unpack_any(const LongView& longs, unsigned bits, std::uint32_t* out, Map map) {
    const unsigned per_long = std::max(64u / bits, 1u);
    const std::uint64_t mask = bits >= 32 ? 0xFFFFFFFFull : (1ull << bits) - 1;
    const unsigned shift = bits < 64 ? bits : 0;
    const std::size_t used_longs = std::min(longs.size(), (ENTRIES + per_long - 1) / per_long);
    std::size_t i = 0;
    for (std::size_t l = 0; l < used_longs; ++l) {
        std::uint64_t word = longs[l];
        const std::size_t end = std::min(i + per_long, ENTRIES);
        for (; i < end; ++i) {
            out[i] = map(static_cast<std::uint32_t>(word & mask));
            word >>= shift;
        }
    }
    std::fill(out + i, out + ENTRIES, map(0));
}

// The same for a width known at compile time, so the inner loop unrolls with constant shifts.
template <unsigned BITS, class Map>
void unpack_fixed(const LongView& longs, std::uint32_t* out, Map map) {
    constexpr std::size_t PER_LONG = 64 / BITS;
    constexpr std::uint64_t MASK = (1ull << BITS) - 1;
    constexpr std::size_t FULL_LONGS = ENTRIES / PER_LONG;
    const std::size_t full = std::min(longs.size(), FULL_LONGS);
    std::uint32_t* p = out;
    for (std::size_t l = 0; l < full; ++l, p += PER_LONG) {
        const std::uint64_t word = longs[l];
        for (std::size_t k = 0; k < PER_LONG; ++k) p[k] = map(static_cast<std::uint32_t>((word >> (k * BITS)) & MASK));
    }
    std::size_t i = full * PER_LONG;
    // A last long holding fewer than PER_LONG entries (4096 is not a multiple of every width).
    if constexpr (ENTRIES % PER_LONG != 0) {
        if (full == FULL_LONGS && longs.size() > FULL_LONGS) {
            std::uint64_t word = longs[FULL_LONGS];
            for (; i < ENTRIES; ++i, word >>= BITS) out[i] = map(static_cast<std::uint32_t>(word & MASK));
        }
    }
    std::fill(out + i, out + ENTRIES, map(0));
}

template <class Map>
void unpack(const LongView& longs, unsigned bits, std::uint32_t* out, Map map) {
    switch (bits) {
        case 1: return unpack_fixed<1>(longs, out, map);
        case 2: return unpack_fixed<2>(longs, out, map);
        case 3: return unpack_fixed<3>(longs, out, map);
        case 4: return unpack_fixed<4>(longs, out, map);
        case 5: return unpack_fixed<5>(longs, out, map);
        case 6: return unpack_fixed<6>(longs, out, map);
        case 7: return unpack_fixed<7>(longs, out, map);
        case 8: return unpack_fixed<8>(longs, out, map);
        case 15: return unpack_fixed<15>(longs, out, map);  // the game's direct block-state width
        default: return unpack_any(longs, bits, out, map);
    }
}

// Reads a container; with `out` null the values are checked for form and thrown away.
Status read_container(PacketReader& reader, ContainerKind kind, std::uint32_t* out) {
    auto bits = reader.read_u8();
    if (!bits) return fail("bits per entry");
    const unsigned max_indirect = kind == ContainerKind::Biomes ? 3 : 8;

    if (*bits == 0) {
        auto value = reader.read_varint();
        if (!value) return fail("palette value");
        auto longs = read_long_view(reader);
        if (!longs) return fail(longs.error());
        if (out) std::fill(out, out + ENTRIES, static_cast<std::uint32_t>(*value));
        return {};
    }

    if (*bits <= max_indirect) {
        auto len = reader.read_varint();
        // Every entry takes at least one byte, which bounds a length that can be met.
        if (!len || *len < 0 || static_cast<std::size_t>(*len) > reader.left()) return fail("palette len");
        // Indices at or beyond the palette's length map to 0; at most 8 bits, so a table of
        // 256 covers every index.
        std::array<std::uint32_t, 256> table{};
        for (std::int32_t k = 0; k < *len; ++k) {
            auto entry = reader.read_varint();
            if (!entry) return fail("palette value");
            if (static_cast<std::size_t>(k) < table.size()) table[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(*entry);
        }
        auto longs = read_long_view(reader);
        if (!longs) return fail(longs.error());
        if (out) unpack(*longs, *bits, out, [&table](std::uint32_t index) { return table[index & 0xFF]; });
        return {};
    }

    auto longs = read_long_view(reader);
    if (!longs) return fail(longs.error());
    if (out) unpack(*longs, *bits, out, [](std::uint32_t value) { return value; });
    return {};
}

void write_stderr(std::string_view line) { fmt::print(stderr, "{}\n", line); }

}  // namespace

Result<std::vector<std::int64_t>> read_long_array(PacketReader& reader) {
    auto longs = read_long_view(reader);
    if (!longs) return fail(longs.error());
    std::vector<std::int64_t> values(longs->size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>((*longs)[i]);
    return values;
}

Result<std::vector<std::uint32_t>> read_paletted_container(PacketReader& reader, ContainerKind kind) {
    std::vector<std::uint32_t> values(ENTRIES);
    if (auto s = read_container(reader, kind, values.data()); !s) return fail(s.error());
    return values;
}

Result<ChunkColumn> decode_chunk_column(std::span<const std::uint8_t> body) {
    return decode_chunk_column(body, write_stderr);
}

Result<ChunkColumn> decode_chunk_column(std::span<const std::uint8_t> body, const LineSink& diagnostics) {
    PacketReader reader(body);
    ChunkColumn column;
    auto x = reader.read_i32();
    if (!x) return fail("chunk x");
    auto z = reader.read_i32();
    if (!z) return fail("chunk z");
    column.x = *x;
    column.z = *z;

    auto root = reader.read_u8();
    if (!root) return fail(Error("heightmaps", Error("nbt tag")));
    if (auto s = wire::skip_nbt(reader, *root); !s) return fail(std::move(s.error()).context("heightmaps"));

    auto size = reader.read_varint();
    if (!size) return fail("data size");
    if (*size < 0 || static_cast<std::size_t>(*size) > reader.left()) return fail("chunk data");
    PacketReader sections(*reader.read_bytes(static_cast<std::size_t>(*size)));

    // A real column has one section per 16 blocks of world height; reserving for a typical
    // world avoids regrowth without trusting the data size.
    column.sections.reserve(24);
    while (sections.left() >= 2) {
        if (column.sections.size() == MAX_SECTIONS) return fail("too many sections");
        sections.read_i16();  // the sender's block count; non-air blocks are counted locally
        ChunkSection section{std::vector<std::uint32_t>(ENTRIES)};
        if (auto s = read_container(sections, ContainerKind::BlockStates, section.block_states.data()); !s) {
            diagnostics(fmt::format("blockstates parse: {}", s.error().message()));
            break;
        }
        if (auto s = read_container(sections, ContainerKind::Biomes, nullptr); !s) {
            diagnostics(fmt::format("biomes parse: {}", s.error().message()));
            break;
        }
        column.sections.push_back(std::move(section));
    }
    return column;
}

}  // namespace quill::world
