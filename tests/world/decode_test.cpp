#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "fixtures/chunk_fixture.hpp"
#include "wire/nbt.hpp"
#include "world/decode.hpp"

namespace quill::world {
namespace {

using wire::Bytes;
using wire::PacketReader;
using Ids = std::vector<std::uint32_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes varint(std::int32_t v) {
    wire::PacketBuf b;
    b.write_varint(v);
    return b.take();
}

Bytes be64(std::uint64_t v) {
    Bytes b;
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return b;
}

// x = -2, z = 5, then an End heightmap root.
const Bytes HEAD = {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 5, 0x00};

Bytes body_with_sections(const Bytes& data) {
    return cat({HEAD, varint(static_cast<std::int32_t>(data.size())), data});
}

// Block count, a single-valued block container and a single-valued biome container.
Bytes single_section(std::uint8_t id) { return {0x10, 0x00, 0x00, id, 0x00, 0x00, 0x01, 0x00}; }

Ids ids_with(std::initializer_list<std::uint32_t> head, std::uint32_t rest) {
    Ids ids(4096, rest);
    std::copy(head.begin(), head.end(), ids.begin());
    return ids;
}

struct ContainerCase {
    const char* name;
    ContainerKind kind;
    Bytes bytes;
    std::optional<Ids> want;
    std::size_t consumed = 0;
    std::string error = {};
};

TEST(PalettedContainer, FixtureTable) {
    const auto B = ContainerKind::BlockStates;
    const auto BIOME = ContainerKind::Biomes;
    // Direct, 15 bits: entries 1, 2, 0x7FFF, 3 in bits 0-59, the top four bits set and ignored.
    const std::uint64_t direct15 = 1 | 2ull << 15 | 0x7FFFull << 30 | 3ull << 45 | 0xFull << 60;
    const ContainerCase cases[] = {
        {"single value 1, no longs", B, {0x00, 0x01, 0x00}, Ids(4096, 1), 3},
        {"single value keeps all 32 bits", B, cat({{0x00}, varint(-1), {0x00}}), Ids(4096, 0xFFFFFFFFu), 7},
        {"single value skips its longs", B, cat({{0x00, 0x07, 0x01}, be64(~0ull)}), Ids(4096, 7), 11},
        {"indirect 4 bits, palette [0, 9], no longs", B, {0x04, 0x02, 0x00, 0x09, 0x00}, Ids(4096, 0), 5},
        {"indirect 4 bits, missing longs map through entry 0", B, cat({{0x04, 0x02, 0x07, 0x09, 0x01}, be64(0x10)}),
         ids_with({7, 9}, 7), 13},
        {"indirect index beyond the palette maps to 0", B, cat({{0x04, 0x02, 0x03, 0x04, 0x01}, be64(0x15)}),
         ids_with({0, 4}, 3), 13},
        {"indirect 5 bits leaves the top 4 bits of a long", B,
         cat({{0x05, 0x02, 0x00, 0x08, 0x02}, be64(1ull << 55 | 1ull << 60), be64(1)}),
         ids_with({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8}, 0), 21},
        {"indirect 1 bit, no minimum width", B, cat({{0x01, 0x02, 0x05, 0x06, 0x01}, be64(0b1010)}),
         ids_with({5, 6, 5, 6}, 5), 13},
        {"direct 15 bits, one long", B, cat({{0x0F, 0x01}, be64(direct15)}), ids_with({1, 2, 0x7FFF, 3}, 0), 10},
        {"direct entries never span longs", B, cat({{0x0F, 0x02}, be64(5), be64(6)}), ids_with({5, 0, 0, 0, 6}, 0), 18},
        {"direct 32 bits", B, cat({{0x20, 0x01}, be64(0xFFFFFFFF00000001ull)}), ids_with({1, 0xFFFFFFFFu}, 0), 10},
        {"direct 40 bits keeps the low 32", B, cat({{0x28, 0x02}, be64(0x123456789Aull), be64(7)}),
         ids_with({0x3456789A, 7}, 0), 18},
        {"direct 255 bits, one entry per long", B, cat({{0xFF, 0x01}, be64(~0ull)}), ids_with({0xFFFFFFFFu}, 0), 10},

        // A real server sends biomes direct from 4 bits on; read as block states the same
        // bytes would be an indirect palette and land elsewhere.
        {"biome 4 bits is direct", BIOME, cat({{0x04, 0x01}, be64(0x21)}), ids_with({1, 2}, 0), 10},
        {"block states 4 bits is indirect", B, cat({{0x04, 0x01}, be64(0x21)}), Ids(4096, 0), 4},
        {"biome 3 bits is indirect", BIOME, {0x03, 0x01, 0x05, 0x00}, Ids(4096, 5), 4},

        {"empty", B, {}, std::nullopt, 0, "bits per entry"},
        {"single value missing", B, {0x00}, std::nullopt, 0, "palette value"},
        {"single value without long count", B, {0x00, 0x01}, std::nullopt, 0, "long array len"},
        {"palette length missing", B, {0x04}, std::nullopt, 0, "palette len"},
        {"palette length negative", B, cat({{0x04}, varint(-1), {0, 0, 0}}), std::nullopt, 0, "palette len"},
        {"palette length beyond the bytes", B, {0x04, 0x05, 0x01, 0x02}, std::nullopt, 0, "palette len"},
        {"palette entry cut", B, {0x04, 0x02, 0x80, 0x80}, std::nullopt, 0, "palette value"},
        {"long count negative", B, cat({{0x0F}, varint(-1), be64(0)}), std::nullopt, 0, "long array len"},
        {"long count beyond the bytes", B, cat({{0x0F, 0x02}, be64(0)}), std::nullopt, 0, "long array len"},
        {"long count huge", B, cat({{0x0F}, varint(0x7FFFFFFF)}), std::nullopt, 0, "long array len"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        auto values = read_paletted_container(r, c.kind);
        if (c.want) {
            ASSERT_TRUE(values.has_value()) << values.error().message();
            EXPECT_EQ(*values, *c.want);
            EXPECT_EQ(r.position(), c.consumed);
        } else {
            ASSERT_FALSE(values.has_value());
            EXPECT_EQ(values.error().message(), c.error);
        }
    }
}

TEST(LongArray, ReadsBigEndianAndChecksTheCount) {
    const Bytes two = cat({{0x02}, be64(0x0102030405060708ull), be64(~0ull), {0xAA}});
    PacketReader r(two);
    auto longs = read_long_array(r);
    ASSERT_TRUE(longs.has_value());
    EXPECT_EQ(*longs, (std::vector<std::int64_t>{0x0102030405060708, -1}));
    EXPECT_EQ(r.left(), 1u);

    for (const Bytes& bad : {Bytes{}, Bytes{0x80}, cat({varint(-1), be64(0)}), cat({{0x02}, be64(0), {1, 2}})}) {
        PacketReader b(bad);
        auto result = read_long_array(b);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "long array len");
    }
}

struct ColumnErrorCase {
    const char* name;
    Bytes body;
    std::string error;
    std::string cause = {};
};

TEST(ChunkColumnDecode, ColumnLevelFailures) {
    const ColumnErrorCase cases[] = {
        {"3 bytes", {0, 0, 0}, "chunk x", "need 4 bytes at offset 0, 3 left"},
        {"7 bytes", {0, 0, 0, 1, 0, 0, 0}, "chunk z", "need 4 bytes at offset 4, 3 left"},
        {"no heightmap tag", {0, 0, 0, 1, 0, 0, 0, 2}, "heightmaps", "nbt tag"},
        {"bad heightmap tag", {0, 0, 0, 1, 0, 0, 0, 2, 13}, "heightmaps", "unknown NBT tag 13"},
        {"heightmap compound cut", {0, 0, 0, 1, 0, 0, 0, 2, 10, 12, 0}, "heightmaps", "nbt name len"},
        {"no data size", HEAD, "data size", "varint cut short at offset 9, 0 left"},
        {"data size -1", cat({HEAD, varint(-1)}), "chunk data", "negative size -1 before offset 14"},
        {"data size beyond the body", cat({HEAD, {0x05, 0, 0, 0, 0}}), "chunk data",
         "need 5 bytes at offset 10, 4 left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto column =
            decode_chunk_column(c.body, [](std::string_view) { ADD_FAILURE() << "no section line expected"; });
        ASSERT_FALSE(column.has_value());
        EXPECT_EQ(column.error().message(), c.error);
        if (c.cause.empty()) {
            EXPECT_EQ(column.error().cause(), nullptr);
        } else {
            ASSERT_NE(column.error().cause(), nullptr);
            EXPECT_EQ(column.error().cause()->message(), c.cause);
        }
    }
}

struct SectionCase {
    const char* name;
    Bytes body;
    std::vector<std::uint32_t> first_ids;  // the first id of each decoded section
    std::vector<std::string> lines;
};

TEST(ChunkColumnDecode, SectionLoop) {
    // A section whose biomes come direct with 6 bits, as a real server sends them: 64 entries,
    // 10 per long, 7 longs.
    Bytes direct_biomes = {0x10, 0x00, 0x00, 0x02, 0x00, 0x06, 0x07};
    for (int i = 0; i < 7; ++i) direct_biomes = cat({direct_biomes, be64(0x0123456789ABCDEFull)});
    // Second section: block states claim 2 longs but the data ends after one.
    const Bytes cut_states = cat({{0x10, 0x00, 0x0F, 0x02}, be64(0)});
    const Bytes cut_biomes = {0x10, 0x00, 0x00, 0x03, 0x00, 0x02, 0x7F, 0x00};
    const Bytes heightmaps = {10, 12, 0, 1, 'M', 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0};

    const SectionCase cases[] = {
        {"no section data", body_with_sections({}), {}, {}},
        {"one trailing byte is ignored", body_with_sections(cat({single_section(1), {0x07}})), {1}, {}},
        {"biomes direct from 4 bits keep later sections in step",
         body_with_sections(cat({direct_biomes, single_section(9)})),
         {2, 9},
         {}},
        {"heightmaps compound then sections",
         cat({{0, 0, 0, 0, 0, 0, 0, 0}, heightmaps, varint(16), single_section(4), single_section(5)}),
         {4, 5},
         {}},
        {"block states cut mid data array",
         body_with_sections(cat({single_section(3), cut_states})),
         {3},
         {"blockstates parse: long array len"}},
        {"biomes cut drops that section",
         body_with_sections(cat({single_section(3), cut_biomes, single_section(4)})),
         {3},
         {"biomes parse: palette len"}},
        {"single value missing", body_with_sections({0x10, 0x00, 0x00}), {}, {"blockstates parse: palette value"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        auto column = decode_chunk_column(c.body, [&](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(column.has_value()) << column.error().message();
        std::vector<std::uint32_t> first_ids;
        for (const auto& s : column->sections) {
            first_ids.push_back(s.at(0));
        }
        EXPECT_EQ(first_ids, c.first_ids);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(ChunkColumnDecode, SectionCountIsBoundedByTheTallestWorld) {
    Bytes data;
    for (int i = 0; i < 254; ++i) data = cat({data, single_section(1)});
    auto column = decode_chunk_column(body_with_sections(data), [](std::string_view) {});
    ASSERT_TRUE(column.has_value());
    EXPECT_EQ(column->sections.size(), 254u);

    // Each extra section would cost 16 KiB for 8 bytes of input.
    data = cat({data, single_section(1)});
    column = decode_chunk_column(body_with_sections(data), [](std::string_view) {});
    ASSERT_FALSE(column.has_value());
    EXPECT_EQ(column.error().message(), "too many sections");
}

TEST(ChunkColumnDecode, TerrainColumnRoundTrips) {
    const ChunkColumn terrain = fixtures::terrain_column(-3, 7);
    auto body = fixtures::encode_chunk_body(terrain);
    std::vector<std::string> lines;
    auto column = decode_chunk_column(body, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(column.has_value()) << column.error().message();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(column->x, -3);
    EXPECT_EQ(column->z, 7);
    ASSERT_EQ(column->sections.size(), 24u);
    for (std::size_t s = 0; s < 24; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(column->sections[s].ids(), terrain.sections[s].ids());
    }
    EXPECT_EQ(count_non_air(*column), count_non_air(terrain));
}

TEST(ChunkColumnDecode, TerrainColumnUsesEveryContainerForm) {
    // The benchmark's column is only realistic if it mixes the forms a server sends.
    auto body = fixtures::encode_chunk_body(fixtures::terrain_column());
    PacketReader r(body);
    ASSERT_TRUE(r.skip(8, "chunk x and z"));
    r.read_u8("field");
    ASSERT_TRUE(wire::skip_nbt(r, 10).has_value());
    auto size = r.read_varint("field");
    ASSERT_TRUE(size.has_value());
    PacketReader sections(*r.read_bytes(static_cast<std::size_t>(*size), "chunk data"));
    std::vector<unsigned> bits;
    while (sections.left() >= 2) {
        sections.read_i16("field");
        bits.push_back(sections.remaining()[0]);
        ASSERT_TRUE(read_paletted_container(sections).has_value());
        ASSERT_TRUE(read_paletted_container(sections, ContainerKind::Biomes).has_value());
    }
    ASSERT_EQ(bits.size(), 24u);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 15u), 2);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 0u), 11);
    for (unsigned b : bits) {
        if (b != 0 && b != 15) {
            EXPECT_TRUE(b >= 4 && b <= 6) << b;
        }
    }
    EXPECT_NE(std::find(bits.begin(), bits.end(), 4u), bits.end());
    EXPECT_NE(std::find(bits.begin(), bits.end(), 6u), bits.end());
}

}  // namespace
}  // namespace quill::world
