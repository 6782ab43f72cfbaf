/*
 * Checks the flat vertex layout and the embedded shader text: interleave_vertices writes each
 * position's three floats followed by three normal floats, fills in an up normal (0, 1, 0) for
 * vertices past the end of the normals list, and gives an empty array for an empty mesh.
 */
#include <gtest/gtest.h>

#include <vector>

#include "render/mesh_shader.hpp"
#include "render/vertices.hpp"

namespace quill::render {
namespace {

TEST(InterleaveVertices, PositionThenNormalWithUpForMissingNormals) {
    ChunkMesh mesh;
    mesh.positions = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    mesh.normals = {{0, 0, -1}};
    EXPECT_EQ(interleave_vertices(mesh), (std::vector<float>{1, 2, 3, 0, 0, -1,  //
                                                             4, 5, 6, 0, 1, 0,   //
                                                             7, 8, 9, 0, 1, 0}));
    EXPECT_TRUE(interleave_vertices(ChunkMesh{}).empty());
    // Six floats of four bytes each make the 24-byte stride that the interleaved layout above
    // implies.
    EXPECT_EQ(VERTEX_STRIDE, 24u);
}

TEST(MeshShader, IsEmbeddedByteForByte) {
    // 692 bytes of UTF-8 (the comment is Chinese), opening and closing with a line break.
    EXPECT_EQ(MESH_SHADER.size(), 692u);
    EXPECT_EQ(MESH_SHADER.front(), '\n');
    EXPECT_EQ(MESH_SHADER.back(), '\n');
    EXPECT_NE(MESH_SHADER.find("fn vs(@location(0) pos: vec3<f32>, @location(1) normal: vec3<f32>)"),
              std::string_view::npos);
    EXPECT_NE(MESH_SHADER.find("fn fs(in: VsOut) -> @location(0) vec4<f32>"), std::string_view::npos);
}

}  // namespace
}  // namespace quill::render
