/*
 * Checks the block-state table and the colour table built on it. State ids map to a block name
 * plus bracketed properties, and ids at or past block_state_count() are unknown. state_colors()
 * gives one Rgba8 per state, taken from the block name through block_color. Every state of a block
 * shares one colour, variants share their base material's, and a few invisible blocks have zero
 * alpha. Names with no listed colour still get an opaque colour that repeats between calls.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "render/block_colors.hpp"
#include "render/block_states.hpp"

namespace {

using quill::render::block_color;
using quill::render::block_name;
using quill::render::block_state_count;
using quill::render::block_state_name;
using quill::render::Rgba8;
using quill::render::state_color;
using quill::render::state_colors;

TEST(BlockStates, KnownIdsNameTheirBlockAndProperties) {
    struct Case {
        std::uint32_t id;
        const char* name;
    };
    // As the game's 1.21.1 report numbers them: a boolean lists true before false, and the
    // last property varies fastest.
    const Case cases[] = {
        {0, "air"},
        {1, "stone"},
        {2, "granite"},
        {8, "grass_block[snowy=true]"},
        {9, "grass_block[snowy=false]"},
        {10, "dirt"},
        {80, "water[level=0]"},
        {95, "water[level=15]"},
        {130, "oak_log[axis=x]"},
        {2874, "oak_stairs[facing=north,half=top,shape=straight,waterlogged=true]"},
        {2875, "oak_stairs[facing=north,half=top,shape=straight,waterlogged=false]"},
        {2876, "oak_stairs[facing=north,half=top,shape=inner_left,waterlogged=true]"},
        {2953, "oak_stairs[facing=east,half=bottom,shape=outer_right,waterlogged=false]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // SCOPED_TRACE tags each failure with its id, so one bad entry does not hide which case
        // failed.
        EXPECT_EQ(block_state_name(c.id), std::optional<std::string>(c.name));
    }
    // block_name drops the bracketed properties, so state 9 gives only grass_block.
    EXPECT_EQ(block_name(9), std::optional<std::string_view>("grass_block"));
}

TEST(BlockStates, IdsPastTheTableAreUnknown) {
    const std::uint32_t count = block_state_count();
    // Only a lower bound on the table size is checked here, not an exact count.
    EXPECT_GT(count, 26000u);
    EXPECT_TRUE(block_state_name(count - 1).has_value());
    // count is the first id past the table, and 0xFFFFFFFF is the largest id a uint32_t can hold.
    for (const std::uint32_t id : {count, count + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(block_state_name(id), std::nullopt);
        EXPECT_EQ(block_name(id), std::nullopt);
        // An unknown id gets a colour with zero alpha, the same as an invisible block, rather than
        // an error.
        EXPECT_EQ(state_color(state_colors(), id).a, 0);
    }
}

TEST(BlockColors, InvisibleBlocksAreNotDrawnAndEveryOtherStateIs) {
    for (const char* name : {"air", "cave_air", "void_air", "barrier"}) EXPECT_EQ(block_color(name).a, 0) << name;
    const auto colors = state_colors();
    // Asserted, so the loop below cannot index past either table when the sizes disagree.
    ASSERT_EQ(colors.size(), block_state_count());
    std::size_t hidden = 0;
    for (std::uint32_t id = 0; id < colors.size(); ++id) {
        if (colors[id].a == 0) ++hidden;
    }
    // air, void_air, cave_air, barrier (2 states), light (32), structure_void
    EXPECT_EQ(hidden, 38u);
    EXPECT_EQ(colors[0].a, 0);
    // States 8 and 9 are grass_block with snowy true and false.
    EXPECT_EQ(colors[8], colors[9]);  // a block's states share its colour
}

TEST(BlockColors, FamiliesFollowTheirMaterial) {
    // Variants take their base material's colour.
    EXPECT_EQ(block_color("polished_granite_stairs"), block_color("granite"));
    EXPECT_EQ(block_color("waxed_cut_copper"), block_color("copper_block"));
    EXPECT_EQ(block_color("stripped_spruce_log"), block_color("spruce_log"));
    EXPECT_EQ(block_color("oak_stairs"), block_color("oak_planks"));
    // Dyed families share their dye, and names that merely start with a dye are materials.
    EXPECT_EQ(block_color("red_wool"), block_color("red_concrete"));
    EXPECT_NE(block_color("red_sand"), block_color("red_wool"));
    EXPECT_NE(block_color("blue_ice"), block_color("blue_wool"));
    // Ores look like the rock they sit in, not like the rock itself.
    EXPECT_NE(block_color("iron_ore"), block_color("stone"));
    EXPECT_NE(block_color("deepslate_iron_ore"), block_color("iron_ore"));
}

TEST(BlockColors, CommonGroundIsDistinguishable) {
    // The key is RGB only, so two names that differ only in alpha still count as a repeat.
    std::set<std::tuple<int, int, int>> seen;
    for (const char* name : {"stone", "grass_block", "dirt", "sand", "gravel", "water", "oak_log", "oak_leaves",
                             "snow_block", "deepslate", "bedrock", "lava"}) {
        const Rgba8 c = block_color(name);
        // Water alone is translucent, with WATER_ALPHA; every other name in this list must be
        // fully opaque.
        EXPECT_EQ(c.a, std::string_view(name) == "water" ? quill::render::WATER_ALPHA : 255) << name;
        // set::insert reports false in .second when the same RGB was already present.
        EXPECT_TRUE(seen.insert({c.r, c.g, c.b}).second) << name << " repeats a colour";
    }
}

TEST(BlockColors, UnlistedBlocksGetAStableHashedColour) {
    // lectern and loom have no listed colour; two calls for one name must agree, and the two names
    // must get different colours.
    const Rgba8 a = block_color("lectern");
    EXPECT_EQ(a, block_color("lectern"));
    EXPECT_EQ(a.a, 255);
    EXPECT_NE(a, block_color("loom"));
}

}  // namespace
