#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/error.hpp"
#include "world/chunk.hpp"

namespace quill::render {

using Vec3 = std::array<float, 3>;

// Faces of a column's blocks that border air, one unit quad each, in column-local block units
// (x and z 0..16, y from the bottom of the first section).
struct ChunkMesh {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;           // one per position
    std::vector<std::uint32_t> indices;  // six per face

    std::size_t triangle_count() const { return indices.size() / 3; }
};

// Appends one face: its four corners, the normal four times, and two triangles
// (b, b+1, b+2) and (b, b+2, b+3) where b is the vertex count before the call.
void add_quad(ChunkMesh& mesh, const std::array<Vec3, 4>& corners, const Vec3& normal);

// The most faces a mesh is built with: every face of a 24-section (384-block) column filled
// like a checkerboard, about 35 MB of lists. A taller hostile column can need far more.
inline constexpr std::size_t MAX_MESH_FACES = 24 * 2048 * 6;

// Every non-air block is an opaque unit cube; a face is emitted when its neighbour is air
// or missing. Faces on the column's outer sides, bottom and top are always emitted.
//
// The number of faces build_chunk_mesh would emit, without building anything: for callers
// that only report a triangle count (two per face).
std::uint64_t count_chunk_faces(const world::ChunkColumn& column);

// Builds into `mesh`, replacing its contents but keeping its lists' capacity, so meshing one
// column after another into the same ChunkMesh allocates nothing once it has grown. A column
// of more than `max_faces` faces fails with "mesh of {n} faces exceeds {max_faces}" and
// leaves `mesh` empty.
Status build_chunk_mesh(const world::ChunkColumn& column, ChunkMesh& mesh, std::size_t max_faces = MAX_MESH_FACES);

// The same into a new mesh, for columns known to be in bounds (the demo column); a column of
// more than MAX_MESH_FACES faces gives an empty mesh.
ChunkMesh build_chunk_mesh(const world::ChunkColumn& column);

// The fixed column the render window shows: a solid section under a sparse lattice.
world::ChunkColumn demo_column();

}  // namespace quill::render
