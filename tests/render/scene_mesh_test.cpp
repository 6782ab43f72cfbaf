#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "render/block_colors.hpp"
#include "render/block_states.hpp"
#include "render/mesh.hpp"
#include "render/scene_mesh.hpp"
#include "render/window_scene.hpp"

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
        const bool flat =
            std::all_of(&mesh.vertices[f * 4], &mesh.vertices[f * 4 + 4], [&](const auto& w) { return w.y == v.y; });
        if (flat && v.y == 1)
            top = rgb[1];
        else if (flat && v.y == 0)
            bottom = rgb[1];
        else
            sides.insert(rgb[1]);
    }
    ASSERT_TRUE(top && bottom);
    EXPECT_EQ(*top, base.g);
    EXPECT_EQ(sides.size(), 2u);  // the X sides and the Z sides differ
    EXPECT_GT(*top, *sides.rbegin());
    EXPECT_GT(*sides.begin(), *bottom);
}

// The area the triangles of an index list cover, in block faces.
double area(const SceneMesh& mesh, const std::vector<std::uint32_t>& indices) {
    double twice = 0;
    for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
        const auto& a = mesh.vertices[indices[i]];
        const auto& b = mesh.vertices[indices[i + 1]];
        const auto& c = mesh.vertices[indices[i + 2]];
        const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, v[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        twice += std::sqrt(std::pow(u[1] * v[2] - u[2] * v[1], 2) + std::pow(u[2] * v[0] - u[0] * v[2], 2) +
                           std::pow(u[0] * v[1] - u[1] * v[0], 2));
    }
    return twice / 2;
}

TEST(SceneMesh, CoversTheFacesOfTheColumnMeshWithFewerRectangles) {
    // Where every block is drawn, the faces shown are those of the plain column mesh; merged,
    // they cover the same area with fewer rectangles.
    SceneMesher mesher;
    const ChunkColumn demo = quill::render::demo_column();
    ASSERT_EQ(quill::render::build_chunk_mesh(demo).indices.size() / 6, 6352u);
    const SceneMesh mesh = mesher.mesh(demo);
    EXPECT_DOUBLE_EQ(area(mesh, mesh.indices), 6352.0);
    EXPECT_LT(faces(mesh), 6352u);
}

TEST(SceneMesh, MergesNeighbouringFacesOfOneColourOnly) {
    SceneMesher mesher;
    struct Case {
        const char* name;
        ChunkColumn column;
        std::size_t faces;
        double area;
    };
    const Case cases[] = {
        // A 2 x 1 x 1 bar: each long side one rectangle, each end one.
        {"two stones", column_with({{{3, 3, 3}, STONE}, {{4, 3, 3}, STONE}}), 6, 10},
        // Tops, bottoms and the long sides split where the colour changes.
        {"stone beside grass", column_with({{{3, 3, 3}, STONE}, {{4, 3, 3}, GRASS_BLOCK}}), 10, 10},
        // A 2 x 2 x 2 cube of stone.
        {"cube",
         column_with({{{3, 3, 3}, STONE},
                      {{4, 3, 3}, STONE},
                      {{3, 4, 3}, STONE},
                      {{4, 4, 3}, STONE},
                      {{3, 3, 4}, STONE},
                      {{4, 3, 4}, STONE},
                      {{3, 4, 4}, STONE},
                      {{4, 4, 4}, STONE}}),
         6, 24},
        // Faces in parallel planes one block apart are not joined.
        {"two apart", column_with({{{3, 3, 3}, STONE}, {{5, 3, 3}, STONE}}), 12, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SceneMesh mesh = mesher.mesh(c.column);
        EXPECT_EQ(faces(mesh), c.faces);
        EXPECT_DOUBLE_EQ(area(mesh, mesh.indices), c.area);
    }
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

// A 5 x 5 x 5 cube of stone from (x0, 3, 3), with air at the listed blocks.
ChunkColumn cube_with_holes(int x0, std::initializer_list<std::array<int, 3>> holes, int column_x = 0) {
    std::vector<std::uint32_t> ids(ChunkSection::BLOCKS, 0);
    for (int y = 3; y < 8; ++y) {
        for (int z = 3; z < 8; ++z) {
            for (int x = x0; x < x0 + 5; ++x) ids[static_cast<std::size_t>(y * 256 + z * 16 + x)] = STONE;
        }
    }
    for (const auto& [x, y, z] : holes) ids[static_cast<std::size_t>(y * 256 + z * 16 + x)] = 0;
    ChunkColumn column;
    column.x = column_x;
    column.sections.emplace_back(ids);
    return column;
}

TEST(SceneMesh, CavesSealedInsideTheGroundAreNotDrawn) {
    SceneMesher mesher;
    // The west neighbour: stone against the cube's west side, once with a hole where the
    // cube's pocket touches it.
    const ChunkColumn solid_west = cube_with_holes(11, {}, -1);
    const ChunkColumn open_west = cube_with_holes(11, {{15, 5, 5}}, -1);
    struct Case {
        const char* name;
        ChunkColumn column;
        ColumnNeighbours neighbours;
        double area;
    };
    const Case cases[] = {
        {"sealed pocket", cube_with_holes(3, {{5, 5, 5}}), {}, 150},
        // A shaft from the top: its walls, and the pocket's walls and floor.
        {"shaft to the top", cube_with_holes(3, {{5, 5, 5}, {5, 6, 5}, {5, 7, 5}}), {}, 149 + 8 + 5},
        // At the column's side with nothing known beyond, the pocket is open to view.
        {"pocket at an open side", cube_with_holes(0, {{0, 5, 5}}), {}, 149 + 5},
        // With the neighbour's stone against it, the side and the pocket are hidden.
        {"pocket against a solid neighbour", cube_with_holes(0, {{0, 5, 5}}), {.west = &solid_west}, 125},
        // A cave that runs on into the neighbour may be open further on: kept.
        {"pocket running into the neighbour", cube_with_holes(0, {{0, 5, 5}}), {.west = &open_west}, 125 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SceneMesh mesh = mesher.mesh(c.column, c.neighbours);
        EXPECT_DOUBLE_EQ(area(mesh, mesh.indices), c.area);
    }
}

// The culling the window does per range must never drop a face the eye could see: for eyes
// all around a demo column (its lattice faces every way), each face of a range left out must
// face away. The ranges cover the opaque indices once, in order, each face inside its box.
TEST(SceneMesh, DrawRangesHoldFacesOfOneDirectionWithinTheirBox) {
    SceneMesher mesher;
    const SceneMesh mesh = mesher.mesh(quill::render::demo_column(), {}, 0, 0);
    ASSERT_FALSE(mesh.ranges.empty());
    std::uint32_t next = 0;
    for (const auto& range : mesh.ranges) {
        EXPECT_EQ(range.first, next);
        next = range.first + range.count;
    }
    ASSERT_EQ(next, mesh.indices.size());

    // From outside the column some ranges face away; from inside it none can.
    const std::pair<quill::render::Point3, bool> eyes[] = {
        {{8, 100, 8}, true},  {{8, -50, 8}, true}, {{-30, 10, 8}, true},  {{40, 10, 8}, true},
        {{8, 10, -30}, true}, {{8, 10, 40}, true}, {{-20, 60, 50}, true}, {{5, 20, 7}, false},
    };
    for (const auto& [eye, some_skipped] : eyes) {
        SCOPED_TRACE(::testing::Message() << "eye " << eye[0] << "," << eye[1] << "," << eye[2]);
        std::size_t skipped = 0;
        for (const auto& range : mesh.ranges) {
            const bool drawn = quill::render::may_face_eye(range.direction, eye, range.low, range.high);
            for (std::size_t i = range.first; i < range.first + range.count; i += 3) {
                const auto& a = mesh.vertices[mesh.indices[i]];
                const auto& b = mesh.vertices[mesh.indices[i + 1]];
                const auto& c = mesh.vertices[mesh.indices[i + 2]];
                for (const auto* v : {&a, &b, &c}) {
                    const float p[3] = {v->x, v->y, v->z};
                    for (int k = 0; k < 3; ++k) {
                        ASSERT_GE(p[k], range.low[k]);
                        ASSERT_LE(p[k], range.high[k]);
                    }
                }
                const std::array<float, 3> u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
                const std::array<float, 3> normal{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                                  u[0] * v[1] - u[1] * v[0]};
                const std::size_t axis = range.direction / 2;
                ASSERT_GT(range.direction % 2 == 0 ? normal[axis] : -normal[axis], 0)
                    << "direction " << range.direction;
                if (!drawn) {
                    ++skipped;
                    const float towards_eye =
                        normal[0] * (eye[0] - a.x) + normal[1] * (eye[1] - a.y) + normal[2] * (eye[2] - a.z);
                    ASSERT_LE(towards_eye, 0) << "a skipped face of direction " << range.direction << " faces the eye";
                }
            }
        }
        EXPECT_EQ(skipped > 0, some_skipped);
    }
}

}  // namespace
