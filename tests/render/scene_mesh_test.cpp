#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "render/block_colors.hpp"
#include "render/block_states.hpp"
#include "render/mesh.hpp"
#include "render/scene_mesh.hpp"

namespace {

using quill::render::ColumnNeighbours;
using quill::render::SceneMesh;
using quill::render::SceneMesher;
using quill::render::unpack_rgb;
using quill::world::ChunkColumn;
using quill::world::ChunkSection;

constexpr std::uint32_t STONE = 1;
constexpr std::uint32_t GRASS_BLOCK = 9;
constexpr std::uint32_t CAVE_AIR = 12959;  // not drawn, like air

ChunkColumn column_with(std::initializer_list<std::pair<std::array<int, 3>, std::uint32_t>> blocks, int x = 0,
                        int z = 0, std::size_t sections = 1) {
    ChunkColumn column;
    column.x = x;
    column.z = z;
    std::vector<std::vector<std::uint32_t>> ids(sections, std::vector<std::uint32_t>(ChunkSection::BLOCKS, 0));
    for (const auto& [at, id] : blocks) ids[at[1] / 16][(at[1] % 16) * 256 + at[2] * 16 + at[0]] = id;
    for (const auto& section : ids) column.sections.emplace_back(section);
    return column;
}

std::size_t faces(const SceneMesh& mesh) { return mesh.indices.size() / 6; }

TEST(SceneMesh, CaveAirIsNotDrawnAndDoesNotHideFaces) {
    ASSERT_EQ(quill::render::block_name(CAVE_AIR), std::optional<std::string_view>("cave_air"));
    SceneMesher mesher;
    EXPECT_EQ(faces(mesher.mesh(column_with({{{3, 3, 3}, CAVE_AIR}}))), 0u);
    EXPECT_EQ(faces(mesher.mesh(column_with({{{3, 3, 3}, STONE}, {{4, 3, 3}, CAVE_AIR}}))), 6u);
    // An id past the table is unknown: not drawn either.
    EXPECT_EQ(faces(mesher.mesh(column_with({{{3, 3, 3}, 0xFFFFFF}}))), 0u);
}

TEST(SceneMesh, WaterIsSeenThroughAndKeepsTheGroundUnderItDrawn) {
    constexpr std::uint32_t WATER = 80;  // water[level=0]
    SceneMesher mesher;
    // Stone under two blocks of water side by side.
    const SceneMesh mesh = mesher.mesh(column_with({{{3, 3, 3}, STONE}, {{3, 4, 3}, WATER}, {{4, 4, 3}, WATER}}));
    // The stone keeps its top face under the water: all 6 faces, opaque.
    EXPECT_EQ(mesh.indices.size() / 6, 6u);
    // The water hides only its own shared side and sits on the stone: 2 x 6 - 2 - 1 faces.
    EXPECT_EQ(mesh.translucent_indices.size() / 6, 9u);
    std::set<std::uint32_t> alphas;
    for (std::uint32_t i : mesh.translucent_indices) alphas.insert(mesh.vertices[i].rgba >> 24);
    EXPECT_EQ(alphas, (std::set<std::uint32_t>{quill::render::WATER_ALPHA}));
    for (std::uint32_t i : mesh.indices) EXPECT_EQ(mesh.vertices[i].rgba >> 24, 0xFFu);
}

TEST(SceneMesh, ShadesTopsBrighterThanSidesAndSidesBrighterThanBottoms) {
    SceneMesher mesher;
    const SceneMesh mesh = mesher.mesh(column_with({{{0, 0, 0}, GRASS_BLOCK}}));
    ASSERT_EQ(faces(mesh), 6u);
    const auto base = quill::render::block_color("grass_block");
    // Each face's four vertices share its colour; find the top and the bottom by their y.
    std::optional<int> top, bottom;
    std::set<int> sides;
    for (std::size_t f = 0; f < 6; ++f) {
        const auto& v = mesh.vertices[f * 4];
        const auto rgb = unpack_rgb(v.rgba);
        const bool flat = std::all_of(&mesh.vertices[f * 4], &mesh.vertices[f * 4 + 4],
                                      [&](const auto& w) { return w.y == v.y; });
        if (flat && v.y == 1) top = rgb[1];
        else if (flat && v.y == 0) bottom = rgb[1];
        else sides.insert(rgb[1]);
    }
    ASSERT_TRUE(top && bottom);
    EXPECT_EQ(*top, base.g);
    EXPECT_EQ(sides.size(), 2u);  // the X sides and the Z sides differ
    EXPECT_GT(*top, *sides.rbegin());
    EXPECT_GT(*sides.begin(), *bottom);
}

TEST(SceneMesh, MatchesTheFaceCountOfTheColumnMesh) {
    // Where every block is drawn, the faces are those of the plain column mesh.
    SceneMesher mesher;
    const ChunkColumn demo = quill::render::demo_column();
    EXPECT_EQ(faces(mesher.mesh(demo)), 6352u);
    EXPECT_EQ(quill::render::build_chunk_mesh(demo).indices.size() / 6, 6352u);
}

TEST(SceneMesh, PlacesColumnsRelativeToTheOriginAndHidesFacesAgainstNeighbours) {
    SceneMesher mesher;
    const ChunkColumn here = column_with({{{15, 0, 5}, STONE}}, 3, -2);
    const SceneMesh alone = mesher.mesh(here, {}, 2, -2);
    ASSERT_EQ(faces(alone), 6u);
    float min_x = 1e9F, min_z = 1e9F;
    for (const auto& v : alone.vertices) {
        min_x = std::min(min_x, v.x);
        min_z = std::min(min_z, v.z);
    }
    EXPECT_EQ(min_x, 16 + 15);
    EXPECT_EQ(min_z, 5);

    // A drawn block across the east border hides the +X face; cave air there does not.
    const ChunkColumn east = column_with({{{0, 0, 5}, STONE}}, 4, -2);
    EXPECT_EQ(faces(mesher.mesh(here, ColumnNeighbours{.east = &east}, 2, -2)), 5u);
    const ChunkColumn east_air = column_with({{{0, 0, 5}, CAVE_AIR}}, 4, -2);
    EXPECT_EQ(faces(mesher.mesh(here, ColumnNeighbours{.east = &east_air}, 2, -2)), 6u);
    // A neighbour on another side changes nothing for this block.
    EXPECT_EQ(faces(mesher.mesh(here, ColumnNeighbours{.west = &east}, 2, -2)), 6u);
    // A neighbour with fewer sections reads as empty above its top.
    const ChunkColumn high = column_with({{{15, 20, 5}, STONE}}, 3, -2, 2);
    EXPECT_EQ(faces(mesher.mesh(high, ColumnNeighbours{.east = &east}, 2, -2)), 6u);
}

}  // namespace
