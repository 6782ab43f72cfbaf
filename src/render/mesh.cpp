#include "render/mesh.hpp"

#include <cstddef>

namespace quill::render {
namespace {

// Corner offsets from a block's minimum corner, counter-clockwise seen from outside, in the
// face order +X, -X, +Y, -Y, +Z, -Z.
constexpr std::array<std::array<std::array<float, 3>, 4>, 6> FACE_CORNERS{{
    {{{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}},
    {{{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}}},
    {{{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}},
    {{{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}}},
    {{{1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}}},
    {{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}},
}};

constexpr std::array<Vec3, 6> FACE_NORMALS{{
    {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
}};

using Ids = std::vector<std::uint32_t>;

inline bool is_air(const Ids& ids, std::size_t index) {
    return index >= ids.size() || ids[index] == 0;
}

// Calls emit(face, x, y, z) for every exposed face, y outermost, then z, then x, and the six
// faces of a block in the order of FACE_CORNERS.
template <class Emit>
void for_each_exposed_face(const world::ChunkColumn& column, Emit&& emit) {
    const auto& sections = column.sections;
    const std::size_t height = 16 * sections.size();
    for (std::size_t y = 0; y < height; ++y) {
        const Ids& here = sections[y / 16].block_states;
        const Ids* above = y + 1 < height ? &sections[(y + 1) / 16].block_states : nullptr;
        const Ids* below = y > 0 ? &sections[(y - 1) / 16].block_states : nullptr;
        const std::size_t layer = (y % 16) * 256;
        const std::size_t above_layer = ((y + 1) % 16) * 256;
        const std::size_t below_layer = ((y + 15) % 16) * 256;
        for (std::size_t z = 0; z < 16; ++z) {
            for (std::size_t x = 0; x < 16; ++x) {
                const std::size_t row = z * 16 + x;
                const std::size_t i = layer + row;
                if (is_air(here, i)) continue;
                if (x == 15 || is_air(here, i + 1)) emit(0, x, y, z);
                if (x == 0 || is_air(here, i - 1)) emit(1, x, y, z);
                if (above == nullptr || is_air(*above, above_layer + row)) emit(2, x, y, z);
                if (below == nullptr || is_air(*below, below_layer + row)) emit(3, x, y, z);
                if (z == 15 || is_air(here, i + 16)) emit(4, x, y, z);
                if (z == 0 || is_air(here, i - 16)) emit(5, x, y, z);
            }
        }
    }
}

}  // namespace

void add_quad(ChunkMesh& mesh, const std::array<Vec3, 4>& corners, const Vec3& normal) {
    const auto base = static_cast<std::uint32_t>(mesh.positions.size());
    for (const Vec3& corner : corners) mesh.positions.push_back(corner);
    for (int i = 0; i < 4; ++i) mesh.normals.push_back(normal);
    for (std::uint32_t offset : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(base + offset);
}

ChunkMesh build_chunk_mesh(const world::ChunkColumn& column) {
    // A counting pass first, so the lists are allocated once at their final size.
    std::size_t faces = 0;
    for_each_exposed_face(column, [&](int, std::size_t, std::size_t, std::size_t) { ++faces; });

    ChunkMesh mesh;
    mesh.positions.reserve(faces * 4);
    mesh.normals.reserve(faces * 4);
    mesh.indices.reserve(faces * 6);
    for_each_exposed_face(column, [&](int face, std::size_t x, std::size_t y, std::size_t z) {
        const Vec3 origin{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        std::array<Vec3, 4> corners;
        for (std::size_t c = 0; c < 4; ++c) {
            const auto& offset = FACE_CORNERS[static_cast<std::size_t>(face)][c];
            corners[c] = {origin[0] + offset[0], origin[1] + offset[1], origin[2] + offset[2]};
        }
        add_quad(mesh, corners, FACE_NORMALS[static_cast<std::size_t>(face)]);
    });
    return mesh;
}

world::ChunkColumn demo_column() {
    world::ChunkColumn column;
    column.sections.resize(2);
    column.sections[0].block_states.assign(world::ChunkSection::BLOCKS, 1);
    auto& lattice = column.sections[1].block_states;
    lattice.assign(world::ChunkSection::BLOCKS, 0);
    // Stepping one block along x, z or y changes 7x + 13z + y by 7, 13 or 1, so no two of
    // these blocks touch.
    for (int y = 0; y < 16; ++y) {
        for (int z = 0; z < 16; ++z) {
            for (int x = 0; x < 16; ++x) {
                if ((7 * x + 13 * z + y) % 5 == 0) {
                    lattice[static_cast<std::size_t>(y * 256 + z * 16 + x)] = 2;
                }
            }
        }
    }
    return column;
}

}  // namespace quill::render
