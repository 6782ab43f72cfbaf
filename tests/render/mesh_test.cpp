/*
 * Checks build_chunk_mesh, which turns a ChunkColumn of 16x16x16 sections into a ChunkMesh of
 * quads. Each visible block face gets four positions, four matching normals and six indices
 * forming two triangles. A face shows only where the neighbouring position is air, lies outside
 * the column, or lies past the ids a section stores. check_faces verifies each face's layout and
 * winding and maps it back to its block, while reference_mesh rebuilds the mesh block by block
 * through add_quad for exact comparison on real columns. count_chunk_faces predicts the face
 * count, and a build over the face bound fails and leaves the reused mesh empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "render/mesh.hpp"
#include "fixtures/chunk_fixture.hpp"
#include "world/decode.hpp"

namespace quill::render {
namespace {

using world::ChunkColumn;
using world::ChunkSection;

ChunkSection filled(std::uint32_t id) { return ChunkSection::filled(id); }
ChunkSection listed(std::vector<std::uint32_t> ids) { return ChunkSection(ids); }

// Every section is filled with id 0, the air state.
ChunkColumn empty_sections(std::size_t count) {
    ChunkColumn column;
    column.sections.assign(count, filled(0));
    return column;
}

void put(ChunkColumn& column, int x, int y, int z, std::uint32_t id) {
    // A section stores y * 256 + z * 16 + x, using y mod 16, so x varies fastest: (5, 15, 5) goes
    // to section 0, index 3840 + 80 + 5 = 3925. Only non-negative y within the column's sections
    // is handled.
    column.sections[static_cast<std::size_t>(y / 16)].set(static_cast<std::size_t>((y % 16) * 256 + z * 16 + x), id);
}

// Each face contributes six indices.
std::size_t faces(const ChunkMesh& mesh) { return mesh.indices.size() / 6; }

// Returns a mesh that already holds data, so a later build into it must clear what it finds.
ChunkMesh demo_mesh_for_reuse() { return build_chunk_mesh(demo_column()); }

// Checks the invariants every mesh must keep and returns, per face, its block's minimum
// corner (the face centre moved half a block against its normal, rounded down).
std::vector<std::array<int, 3>> check_faces(const ChunkMesh& mesh) {
    EXPECT_EQ(mesh.positions.size(), mesh.normals.size());
    EXPECT_EQ(mesh.positions.size() % 4, 0u);
    // Four vertices and six indices per face: n faces give 4n positions and 6n indices.
    EXPECT_EQ(mesh.indices.size(), mesh.positions.size() / 4 * 6);
    std::vector<std::array<int, 3>> blocks;
    for (std::size_t f = 0; f < mesh.positions.size() / 4; ++f) {
        const auto b = static_cast<std::uint32_t>(f * 4);
        // Quad f uses vertices 4f to 4f + 3, split into the triangles (0, 1, 2) and (0, 2, 3).
        const std::vector<std::uint32_t> want{b, b + 1, b + 2, b, b + 2, b + 3};
        const std::vector<std::uint32_t> got(mesh.indices.begin() + static_cast<long>(f * 6),
                                             mesh.indices.begin() + static_cast<long>(f * 6 + 6));
        EXPECT_EQ(got, want) << "face " << f;
        const Vec3 n = mesh.normals[b];
        Vec3 centre{0, 0, 0};
        for (std::uint32_t c = 0; c < 4; ++c) {
            EXPECT_EQ(mesh.normals[b + c], n) << "face " << f;
            // Averaging the four corners gives the centre of the face.
            for (int k = 0; k < 3; ++k) centre[k] += mesh.positions[b + c][k] / 4;
        }
        // Both triangles wind counter-clockwise around the face's normal.
        for (auto [i, j, k] : {std::array<std::uint32_t, 3>{b, b + 1, b + 2}, {b, b + 2, b + 3}}) {
            const Vec3& p = mesh.positions[i];
            const Vec3& q = mesh.positions[j];
            const Vec3& r = mesh.positions[k];
            const Vec3 u{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
            const Vec3 v{r[0] - p[0], r[1] - p[1], r[2] - p[2]};
            // The edges of a unit face are unit length and at right angles, so the cross product
            // must equal the normal exactly, not merely point the same way.
            const Vec3 cross{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            EXPECT_EQ(cross, n) << "face " << f;
        }
        // Moving half a block against the normal lands inside the block: the +X face of block (0,
        // 0, 0) has centre (1, 0.5, 0.5), which gives (0.5, 0.5, 0.5) and floors to (0, 0, 0).
        blocks.push_back({static_cast<int>(std::floor(centre[0] - n[0] / 2)),
                          static_cast<int>(std::floor(centre[1] - n[1] / 2)),
                          static_cast<int>(std::floor(centre[2] - n[2] / 2))});
    }
    return blocks;
}

TEST(ChunkMesh, ColumnsWithoutBlocksGiveEmptyMeshes) {
    ChunkColumn short_lists;
    // A default section and a section with only three ids, all of them air.
    short_lists.sections = {ChunkSection{}, listed({0, 0, 0})};
    for (const ChunkColumn& column : {ChunkColumn{}, empty_sections(3), short_lists}) {
        const ChunkMesh mesh = build_chunk_mesh(column);
        EXPECT_TRUE(mesh.positions.empty());
        EXPECT_TRUE(mesh.normals.empty());
        EXPECT_TRUE(mesh.indices.empty());
    }
}

TEST(ChunkMesh, SingleBlockHasSixOutwardFacesPlusXFirst) {
    ChunkColumn column = empty_sections(1);
    put(column, 0, 0, 0, 1);
    const ChunkMesh mesh = build_chunk_mesh(column);
    // One block gives 6 faces: 24 vertices, 36 indices and 12 triangles, with faces in the order
    // +X, -X, +Y, -Y, +Z, -Z.
    ASSERT_EQ(mesh.positions.size(), 24u);
    EXPECT_EQ(mesh.indices.size(), 36u);
    EXPECT_EQ(mesh.triangle_count(), 12u);
    EXPECT_EQ((std::vector<Vec3>(mesh.positions.begin(), mesh.positions.begin() + 4)),
              (std::vector<Vec3>{{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}));
    std::vector<Vec3> normals;
    for (std::size_t v = 0; v < 24; v += 4) normals.push_back(mesh.normals[v]);
    EXPECT_EQ(normals, (std::vector<Vec3>{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}));
    for (const auto& block : check_faces(mesh)) EXPECT_EQ(block, (std::array<int, 3>{0, 0, 0}));
}

TEST(ChunkMesh, NeighbouringBlocksHideSharedFaces) {
    struct Case {
        const char* name;
        std::size_t sections;
        std::array<int, 3> a, b;
        std::size_t want_faces;
    };
    // Two blocks that share a face each hide one face, so 12 - 2 = 10; diagonal blocks share no
    // face and keep all 12.
    const Case cases[] = {
        {"along x", 1, {4, 3, 2}, {5, 3, 2}, 10},
        {"along z", 1, {4, 3, 2}, {4, 3, 3}, 10},
        {"along y", 1, {4, 3, 2}, {4, 4, 2}, 10},
        {"across a section boundary", 2, {9, 15, 9}, {9, 16, 9}, 10},
        {"diagonal", 1, {4, 3, 2}, {5, 4, 2}, 12},
        // Row ends are not neighbours: x 15 of one row sits beside x 0 of the next in memory.
        {"x 15 and the next row's x 0", 1, {15, 0, 3}, {0, 0, 4}, 12},
        {"z 15 and the next layer's z 0", 1, {3, 0, 15}, {3, 1, 0}, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkColumn column = empty_sections(c.sections);
        put(column, c.a[0], c.a[1], c.a[2], 1);
        // A different id from the first block, so any non-air state hides a face, not only a
        // matching one.
        put(column, c.b[0], c.b[1], c.b[2], 7);
        const ChunkMesh mesh = build_chunk_mesh(column);
        EXPECT_EQ(faces(mesh), c.want_faces);
        check_faces(mesh);
    }
}

TEST(ChunkMesh, MissingAndShortSectionsReadAsAir) {
    // Top layer of section 0 under section 1: air, a block, a short list, an empty list.
    struct Case {
        const char* name;
        ChunkSection upper;
        std::size_t want_faces;
        bool want_top_face;
    };
    // Index 5 * 16 + 5 = 85 of section 1 is (5, 0, 5), directly above the block at (5, 15, 5).
    ChunkSection covering = filled(0);
    covering.set(5 * 16 + 5, 3);
    // Ends right before the position above the block, with a lone block at its last index.
    std::vector<std::uint32_t> short_ids(5 * 16 + 5, 0);
    short_ids.back() = 9;
    const ChunkSection short_list = listed(short_ids);
    // A covering block hides one face on each cube, 5 + 5 = 10; the short list's block is diagonal
    // to the lower block, so both keep all six, 12.
    const Case cases[] = {
        {"air above", filled(0), 6, true},
        {"block above", covering, 10, false},
        {"list ends before the position", short_list, 12, true},
        {"empty list", ChunkSection{}, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkColumn column = empty_sections(1);
        put(column, 5, 15, 5, 1);
        column.sections.push_back(c.upper);
        const ChunkMesh mesh = build_chunk_mesh(column);
        std::size_t top_faces_of_block = 0;
        const auto blocks = check_faces(mesh);
        for (std::size_t f = 0; f < blocks.size(); ++f) {
            // Counts a face only when it belongs to the block at (5, 15, 5) and its normal points
            // up.
            if (blocks[f] == std::array<int, 3>{5, 15, 5} && mesh.normals[f * 4][1] > 0) {
                ++top_faces_of_block;
            }
        }
        EXPECT_EQ(faces(mesh), c.want_faces);
        EXPECT_EQ(top_faces_of_block, c.want_top_face ? 1u : 0u);
    }

    // A section whose list stops inside a row: positions beyond it are air for x neighbours too.
    ChunkColumn partial;
    // Ids fill only x 0 and x 1 of the first row, so the pair hides one face each and shows 10.
    partial.sections.push_back(listed({1, 1}));
    EXPECT_EQ(faces(build_chunk_mesh(partial)), 10u);
}

TEST(ChunkMesh, SolidColumnKeepsOnlyItsOuterFaces) {
    ChunkColumn column;
    // 24 sections of 16 give a height of 384, every block id 5.
    column.sections.assign(24, filled(5));
    const ChunkMesh mesh = build_chunk_mesh(column);
    // Four sides of 16 x 384 faces each, plus top and bottom caps of 16 x 16.
    EXPECT_EQ(faces(mesh), 4u * 16 * 384 + 2 * 256);
    for (const auto& p : mesh.positions) {
        const bool on_side = p[0] == 0 || p[0] == 16 || p[2] == 0 || p[2] == 16;
        const bool on_cap = p[1] == 0 || p[1] == 384;
        EXPECT_TRUE(on_side || on_cap);
    }
}

TEST(DemoColumn, MeshesToItsKnownFaceCounts) {
    const ChunkColumn column = demo_column();
    EXPECT_EQ(column.x, 0);
    EXPECT_EQ(column.z, 0);
    ASSERT_EQ(column.sections.size(), 2u);
    ChunkColumn lower, upper;
    lower.sections = {column.sections[0]};
    upper.sections = {column.sections[1]};
    // The lower section is full and the upper section holds 820 non-air blocks.
    EXPECT_EQ(world::count_non_air(lower), 4096u);
    EXPECT_EQ(world::count_non_air(upper), 820u);
    EXPECT_EQ(column.sections[1].at(0), 2u);  // 7*0 + 13*0 + 0 is a multiple of 5

    const ChunkMesh mesh = build_chunk_mesh(column);
    // 6352 faces give 4 * 6352 = 25408 vertices, 6 * 6352 = 38112 indices and 12704 triangles.
    EXPECT_EQ(faces(mesh), 6352u);
    EXPECT_EQ(mesh.positions.size(), 25408u);
    EXPECT_EQ(mesh.indices.size(), 38112u);
    EXPECT_EQ(mesh.triangle_count(), 12704u);

    std::size_t side = 0, bottom = 0, top = 0, upper_faces = 0;
    const auto blocks = check_faces(mesh);
    for (std::size_t f = 0; f < blocks.size(); ++f) {
        // Blocks at y 16 and above belong to the upper section; their faces are only counted in
        // total.
        if (blocks[f][1] >= 16) {
            ++upper_faces;
            continue;
        }
        const float ny = mesh.normals[f * 4][1];
        (ny > 0 ? top : ny < 0 ? bottom : side) += 1;
    }
    // The full lower section shows 4 x 16 x 16 = 1024 side faces and 256 bottom faces, but only
    // 204 top faces, because 52 positions of the upper section's bottom layer cover it.
    EXPECT_EQ(side, 1024u);
    EXPECT_EQ(bottom, 256u);
    EXPECT_EQ(top, 204u);
    EXPECT_EQ(upper_faces, 4868u);
}

// The builder's rules applied block by block through block_at, with add_quad.
ChunkMesh reference_mesh(const ChunkColumn& column) {
    // Directions in the builder's face order, +X first, so reference faces line up one for one
    // with the real output.
    static constexpr int OFFSETS[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // Corner offsets for each face, ordered so both triangles wind counter-clockwise about that
    // face's normal.
    static constexpr float CORNERS[6][4][3] = {
        {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}, {{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}},
        {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}, {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}},
        {{1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}}, {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}},
    };
    ChunkMesh mesh;
    const int height = static_cast<int>(column.sections.size()) * 16;
    // y outermost and x innermost, so faces come out in the same order as the builder's output,
    // which the comparison requires.
    for (int y = 0; y < height; ++y) {
        for (int z = 0; z < 16; ++z) {
            for (int x = 0; x < 16; ++x) {
                if (column.block_at(x, y, z) == 0) continue;
                for (int f = 0; f < 6; ++f) {
                    const int nx = x + OFFSETS[f][0], ny = y + OFFSETS[f][1], nz = z + OFFSETS[f][2];
                    // A neighbour outside the column counts as air, so faces on the column's edges
                    // always show.
                    const bool outside = nx < 0 || nx > 15 || nz < 0 || nz > 15 || ny < 0 || ny >= height;
                    if (!outside && column.block_at(nx, ny, nz) != 0) continue;
                    std::array<Vec3, 4> corners;
                    for (int c = 0; c < 4; ++c) {
                        corners[static_cast<std::size_t>(c)] = {static_cast<float>(x) + CORNERS[f][c][0],
                                                                static_cast<float>(y) + CORNERS[f][c][1],
                                                                static_cast<float>(z) + CORNERS[f][c][2]};
                    }
                    add_quad(mesh, corners,
                             {static_cast<float>(OFFSETS[f][0]), static_cast<float>(OFFSETS[f][1]),
                              static_cast<float>(OFFSETS[f][2])});
                }
            }
        }
    }
    return mesh;
}

ChunkColumn server_column() {
    // The decode callback ignores its string argument; a failed decode is reported and leaves an
    // empty column.
    auto column = world::decode_chunk_column(fixtures::server_column_body(), [](std::string_view) {});
    EXPECT_TRUE(column.has_value());
    return column ? std::move(*column) : ChunkColumn{};
}

TEST(ChunkMesh, MatchesTheBlockByBlockRulesOnRealColumns) {
    struct Case {
        const char* name;
        ChunkColumn column;
        std::uint64_t want_faces;
    };
    // A want_faces of 0 skips the count check for that column and keeps only the comparison with
    // the reference.
    const Case cases[] = {
        {"independent server's column", server_column(), fixtures::SERVER_COLUMN_FACES},
        {"terrain column", fixtures::terrain_column(4, -2), 0},
        {"demo column", demo_column(), 6352},
    };
    // One mesh reused across columns, starting from the largest, so stale contents would show.
    ChunkMesh mesh;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkMesh want = reference_mesh(c.column);
        if (c.want_faces != 0) {
            EXPECT_EQ(faces(want), c.want_faces);
        }
        // The predicted count must match the reference mesh before any building happens.
        EXPECT_EQ(count_chunk_faces(c.column), faces(want));
        ASSERT_TRUE(build_chunk_mesh(c.column, mesh).has_value());
        EXPECT_EQ(mesh.positions, want.positions);
        EXPECT_EQ(mesh.normals, want.normals);
        EXPECT_EQ(mesh.indices, want.indices);
    }
}

TEST(ChunkMesh, ColumnsOverTheBoundAreCountedButNotBuilt) {
    // 254 sections in a checkerboard, a few hundred bytes on the wire: 3,121,152 faces.
    std::vector<std::uint32_t> checkerboard(4096);
    for (std::size_t i = 0; i < 4096; ++i) checkerboard[i] = ((i % 16) + (i / 16 % 16) + i / 256) % 2;
    ChunkColumn column;
    column.sections.assign(254, ChunkSection(checkerboard));
    // Every block shows all six faces: 254 * 2048 * 6 = 3121152.
    EXPECT_EQ(count_chunk_faces(column), 254u * 2048 * 6);

    ChunkMesh mesh = demo_mesh_for_reuse();
    auto built = build_chunk_mesh(column, mesh);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), "mesh of 3121152 faces exceeds 294912");
    // The failed build clears the reused mesh instead of leaving the demo mesh in it.
    EXPECT_TRUE(mesh.positions.empty() && mesh.normals.empty() && mesh.indices.empty());
    // The overload that returns a mesh gives an empty one when the column is over the bound.
    EXPECT_EQ(faces(build_chunk_mesh(column)), 0u);

    // The bound itself is inclusive: 24 such sections are the most a mesh holds.
    column.sections.resize(24);
    ASSERT_TRUE(build_chunk_mesh(column, mesh).has_value());
    EXPECT_EQ(faces(mesh), MAX_MESH_FACES);
    // The third argument replaces the default bound, so one face fewer is enough to refuse.
    auto tight = build_chunk_mesh(column, mesh, MAX_MESH_FACES - 1);
    ASSERT_FALSE(tight.has_value());
    EXPECT_EQ(tight.error().message(), "mesh of 294912 faces exceeds 294911");
}

TEST(ChunkMesh, AddQuadNumbersFromTheCurrentVertexCount) {
    ChunkMesh mesh;
    mesh.positions.assign(7, Vec3{});
    mesh.normals.assign(7, Vec3{});
    // Seven vertices already exist, so the new quad's indices start at 7 and its vertices are
    // appended after them.
    add_quad(mesh, {{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}}, {0, 0, -1});
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{7, 8, 9, 7, 9, 10}));
    EXPECT_EQ(mesh.positions.back(), (Vec3{1, 0, 0}));
    EXPECT_EQ(mesh.normals.size(), 11u);
    EXPECT_EQ(mesh.normals.back(), (Vec3{0, 0, -1}));
}

}  // namespace
}  // namespace quill::render
