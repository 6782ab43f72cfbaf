#include <gtest/gtest.h>

#include "world/chunk.hpp"

namespace quill::world {
namespace {

ChunkSection filled(std::uint32_t id) { return ChunkSection(std::vector<std::uint32_t>(4096, id)); }

TEST(ChunkColumn, CountsNonAir) {
    EXPECT_EQ(count_non_air(ChunkColumn{}), 0u);
    ChunkColumn full;
    for (int i = 0; i < 24; ++i) full.sections.push_back(filled(1));
    EXPECT_EQ(count_non_air(full), 98304u);
    ChunkColumn mixed;
    mixed.sections = {filled(0), filled(0xFFFFFFFFu)};
    EXPECT_EQ(count_non_air(mixed), 4096u);
}

TEST(ChunkColumn, BlockLookupAndAirOutside) {
    ChunkColumn c;
    c.sections = {filled(0), filled(0)};
    c.sections[1].set(339, 7);
    EXPECT_EQ(c.block_at(3, 17, 5), 7u);
    EXPECT_EQ(c.block_at(3, 16, 5), 0u);
    EXPECT_EQ(c.block_at(0, 32, 0), 0u);  // no third section
    EXPECT_EQ(ChunkColumn{}.block_at(0, 0, 0), 0u);
    ChunkColumn shortened;
    shortened.sections.push_back(ChunkSection(std::vector<std::uint32_t>(10, 5)));
    EXPECT_EQ(shortened.block_at(9, 0, 0), 5u);
    EXPECT_EQ(shortened.block_at(10, 0, 0), 0u);  // beyond the list reads as air
}

}  // namespace
}  // namespace quill::world
