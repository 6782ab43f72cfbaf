#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/chunk_fixture.hpp"
#include "wire/packet.hpp"
#include "world/decode.hpp"
#include "world/packed.hpp"

namespace quill::world {
namespace {

using wire::Bytes;
using Ids = std::vector<std::uint32_t>;

struct Container {
    unsigned bits;
    std::optional<Ids> palette;  // none: direct
    std::vector<std::uint64_t> longs;
};

// The ids a container stands for, straight from the wire rules: entries never span longs,
// missing longs read as 0, indices past the palette map to air.
Ids reference_ids(const Container& c) {
    const unsigned per = std::max(64u / c.bits, 1u);
    const std::uint64_t mask = c.bits >= 32 ? 0xFFFFFFFFull : (1ull << c.bits) - 1;
    Ids ids(4096);
    for (std::size_t i = 0; i < 4096; ++i) {
        const std::size_t l = i / per;
        const std::uint64_t word = l < c.longs.size() ? c.longs[l] : 0;
        const auto entry = static_cast<std::uint32_t>((word >> ((i % per) * c.bits % 64)) & mask);
        ids[i] = !c.palette ? entry : entry < c.palette->size() ? (*c.palette)[entry] : 0;
    }
    return ids;
}

// A body holding one section with this block container.
Bytes column_body(const Container& c) {
    wire::PacketBuf data;
    data.write_u16(0);
    data.write_u8(static_cast<std::uint8_t>(c.bits));
    if (c.palette) {
        data.write_varint(static_cast<std::int32_t>(c.palette->size()));
        for (auto id : *c.palette) data.write_varint(static_cast<std::int32_t>(id));
    }
    data.write_varint(static_cast<std::int32_t>(c.longs.size()));
    for (auto l : c.longs) data.write_i64(static_cast<std::int64_t>(l));
    data.write_u8(0);  // biomes: single value 0, no longs
    data.write_varint(0);
    data.write_varint(0);
    wire::PacketBuf body;
    body.write_i32(1);
    body.write_i32(2);
    body.write_u8(0);  // heightmaps: End
    body.write_varint(static_cast<std::int32_t>(data.size()));
    body.write_bytes(data.bytes());
    return body.take();
}

struct PackedCase {
    const char* name;
    unsigned bits;
    std::optional<Ids> palette;
    std::size_t longs;
    std::uint32_t entry_limit;  // entries drawn below this
};

// Random longs whose entries lie below `limit`, with about a third of them 0, and random
// bits where no entry lies (the top of a long, entries past the 4096th).
std::vector<std::uint64_t> random_longs(const PackedCase& c, std::mt19937_64& rng) {
    const unsigned per = std::max(64u / c.bits, 1u);
    const unsigned width = std::min(c.bits, 64u);
    std::vector<std::uint64_t> longs(c.longs);
    std::size_t i = 0;
    for (auto& word : longs) {
        word = rng();
        for (unsigned k = 0; k < per; ++k, ++i) {
            if (i >= 4096) continue;
            std::uint64_t entry = rng() % 3 == 0 ? 0 : rng() % c.entry_limit;
            const unsigned shift = k * c.bits;
            const std::uint64_t field = width >= 64 ? ~0ull : (1ull << width) - 1;
            word = (word & ~(field << shift)) | entry << shift;
        }
    }
    return longs;
}

Ids palette_of(std::size_t n, std::size_t air_at) {
    Ids p(n);
    for (std::size_t k = 0; k < n; ++k) p[k] = k == air_at ? 0 : static_cast<std::uint32_t>(100 + 3 * k);
    return p;
}

TEST(PackedSection, EveryReadingAgreesWithTheWireRules) {
    const PackedCase cases[] = {
        {"4 bits, air first", 4, palette_of(5, 0), 256, 5},
        {"5 bits, last long holds 4 entries", 5, palette_of(20, 7), 342, 20},
        {"8 bits, no air in the palette", 8, palette_of(200, 999), 512, 200},
        {"6 bits, indices past the palette", 6, palette_of(10, 3), 410, 64},
        {"3 bits, air twice", 3, Ids{5, 0, 7, 0, 2}, 196, 5},
        {"2 bits, one solid among air", 2, Ids{0, 0, 0, 4}, 128, 4},
        {"2 bits, all air", 2, Ids{0, 0}, 128, 2},
        {"4 bits, short data, entry 0 solid", 4, Ids{6, 0, 1}, 100, 3},
        {"4 bits, short data, entry 0 air", 4, Ids{0, 6}, 3, 2},
        {"7 bits, palette longer than the indices reach", 7, palette_of(200, 150), 456, 128},
        {"1 bit", 1, Ids{0, 3}, 64, 2},
        {"4 bits, empty palette", 4, Ids{}, 256, 16},
        {"4 bits, extra longs ignored", 4, palette_of(16, 2), 300, 16},
        {"direct 15 bits", 15, std::nullopt, 1024, 32768},
        {"direct 15 bits, short data", 15, std::nullopt, 10, 32768},
        {"direct 9 bits", 9, std::nullopt, 586, 512},
        {"direct 32 bits", 32, std::nullopt, 2048, 0xFFFFFFFFu},
        {"direct 40 bits", 40, std::nullopt, 4096, 0xFFFFFFFFu},
    };
    std::mt19937_64 rng(14);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Container container{c.bits, c.palette, random_longs(c, rng)};
        const Ids want = reference_ids(container);
        ChunkColumn column;
        ASSERT_TRUE(decode_chunk_column_into(column_body(container), column, [](std::string_view line) {
                        ADD_FAILURE() << line;
                    }).has_value());
        ASSERT_EQ(column.sections.size(), 1u);
        const ChunkSection& section = column.sections[0];
        EXPECT_EQ(section.ids(), want);
        ChunkSection::Occupancy occupied;
        section.occupancy(occupied);
        std::uint32_t non_air = 0;
        for (std::size_t i = 0; i < 4096; ++i) {
            ASSERT_EQ(section.at(i), want[i]) << i;
            ASSERT_EQ((occupied[i / 64] >> (i % 64)) & 1, want[i] != 0 ? 1u : 0u) << i;
            non_air += want[i] != 0;
        }
        EXPECT_EQ(section.count_non_air(), non_air);
        EXPECT_EQ(column.block_at(3, 15, 5), want[15 * 256 + 5 * 16 + 3]);
    }
}

TEST(PackedSection, SettingAnIdKeepsTheOthers) {
    const Container container{5, palette_of(20, 7), {}};
    std::mt19937_64 rng(3);
    Container filled = container;
    filled.longs = random_longs({"", 5, container.palette, 342, 20}, rng);
    ChunkColumn column;
    ASSERT_TRUE(decode_chunk_column_into(column_body(filled), column, [](std::string_view) {}).has_value());
    Ids want = reference_ids(filled);
    column.sections[0].set(1000, 0xFFFFFFFFu);
    column.sections[0].set(4096, 5);  // outside the section: ignored
    want[1000] = 0xFFFFFFFFu;
    EXPECT_EQ(column.sections[0].ids(), want);
    EXPECT_EQ(column.sections[0].at(4096), 0u);
}

TEST(ChunkColumnDecode, RealServerColumnHasItsKnownCounts) {
    const Bytes body = fixtures::server_column_body();
    ASSERT_EQ(body.size(), 62664u);
    auto column = decode_chunk_column(body, [](std::string_view line) { ADD_FAILURE() << line; });
    ASSERT_TRUE(column.has_value()) << column.error().message();
    EXPECT_EQ(column->x, 0);
    EXPECT_EQ(column->z, 0);
    ASSERT_EQ(column->sections.size(), 24u);
    EXPECT_EQ(count_non_air(*column), fixtures::SERVER_COLUMN_NON_AIR);
    std::uint64_t looked_up = 0;
    for (const auto& section : column->sections) {
        for (std::uint32_t id : section.ids()) looked_up += id != 0;
    }
    EXPECT_EQ(looked_up, fixtures::SERVER_COLUMN_NON_AIR);
}

TEST(ChunkColumnDecode, DecodingIntoAReusedColumnMatchesAFreshOne) {
    const Bytes bodies[] = {fixtures::encode_chunk_body(fixtures::terrain_column(2, 3)), fixtures::server_column_body(),
                            column_body({4, Ids{0, 9}, {0x10}}),
                            fixtures::encode_chunk_body(fixtures::terrain_column(-1, 0))};
    ChunkColumn reused;
    for (const auto& body : bodies) {
        auto fresh = decode_chunk_column(body, [](std::string_view) {});
        ASSERT_TRUE(fresh.has_value());
        ASSERT_TRUE(decode_chunk_column_into(body, reused, [](std::string_view) {}).has_value());
        EXPECT_EQ(reused.x, fresh->x);
        EXPECT_EQ(reused.z, fresh->z);
        ASSERT_EQ(reused.sections.size(), fresh->sections.size());
        for (std::size_t s = 0; s < reused.sections.size(); ++s) {
            EXPECT_EQ(reused.sections[s].ids(), fresh->sections[s].ids()) << s;
        }
    }
}

TEST(PackedKernels, ProcessorSpecificKernelsMatchTheBaseline) {
    const packed::Kernels* fast = packed::fast_kernels();
    if (fast == nullptr) GTEST_SKIP() << "no POPCNT and BMI2 here";
    const packed::Kernels& base = packed::baseline_kernels();
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> words(300);
    for (unsigned bits : {1u, 3u, 4u, 5u, 8u, 15u, 32u, 40u}) {
        SCOPED_TRACE(bits);
        // Sparse words, so that equal entries turn up for every width.
        for (auto& w : words) w = rng() & rng() & rng();
        const auto fields = packed::Fields::of(bits);
        for (std::uint32_t value : {0u, 1u, 5u}) {
            const auto flip = fields.spread(value);
            EXPECT_EQ(fast->count_equal(words.data(), words.size(), flip, fields.low, fields.high),
                      base.count_equal(words.data(), words.size(), flip, fields.low, fields.high));
            for (bool equal : {false, true}) {
                std::vector<std::uint64_t> a(words.size() + 1), b(words.size() + 1);
                fast->gather_differing(words.data(), 64, flip, fields.low, fields.high, fields.per_word, equal,
                                       a.data());
                base.gather_differing(words.data(), 64, flip, fields.low, fields.high, fields.per_word, equal,
                                      b.data());
                EXPECT_EQ(a, b);
            }
        }
        EXPECT_EQ(fast->count_bits(words.data(), words.size()), base.count_bits(words.data(), words.size()));
    }
}

}  // namespace
}  // namespace quill::world
