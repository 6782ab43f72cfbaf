/*
 * Builds the vertex buffer's floats: for each position, its three coordinates followed by its
 * normal, using (0, 1, 0) wherever the normals run short.
 */
#include "render/vertices.hpp"

namespace quill::render {

std::vector<float> interleave_vertices(const ChunkMesh& mesh) {
    std::vector<float> out;
    out.reserve(mesh.positions.size() * VERTEX_FLOATS);
    for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
        const Vec3& p = mesh.positions[i];
        const Vec3 n = i < mesh.normals.size() ? mesh.normals[i] : Vec3{0, 1, 0};
        out.insert(out.end(), {p[0], p[1], p[2], n[0], n[1], n[2]});
    }
    return out;
}

}  // namespace quill::render
