#pragma once

#include <cstddef>
#include <vector>

#include "render/mesh.hpp"

namespace quill::render {

// One vertex is its position then its normal: six floats, 24 bytes.
inline constexpr std::size_t VERTEX_FLOATS = 6;
inline constexpr std::size_t VERTEX_STRIDE = VERTEX_FLOATS * sizeof(float);

// The mesh's vertices interleaved for the vertex buffer. A vertex without a normal (the
// normal list is shorter) gets (0, 1, 0).
std::vector<float> interleave_vertices(const ChunkMesh& mesh);

}  // namespace quill::render
