#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "world/chunk.hpp"

namespace quill::render {

using Vec3 = std::array<float, 3>;

// Faces of a column's blocks that border air, one unit quad each, in column-local block units
// (x and z 0..16, y from the bottom of the first section).
struct ChunkMesh {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;  // one per position
    std::vector<std::uint32_t> indices;  // six per face

    std::size_t triangle_count() const { return indices.size() / 3; }
};

// Appends one face: its four corners, the normal four times, and two triangles
// (b, b+1, b+2) and (b, b+2, b+3) where b is the vertex count before the call.
void add_quad(ChunkMesh& mesh, const std::array<Vec3, 4>& corners, const Vec3& normal);

// Every non-air block is an opaque unit cube; a face is emitted when its neighbour is air
// or missing. Faces on the column's outer sides, bottom and top are always emitted.
ChunkMesh build_chunk_mesh(const world::ChunkColumn& column);

// The fixed column the render window shows: a solid section under a sparse lattice.
world::ChunkColumn demo_column();

}  // namespace quill::render
