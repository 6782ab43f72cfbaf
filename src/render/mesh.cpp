#include "render/mesh.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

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
    {1, 0, 0},
    {-1, 0, 0},
    {0, 1, 0},
    {0, -1, 0},
    {0, 0, 1},
    {0, 0, -1},
}};

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::uint32_t __attribute__((vector_size(16)));

// FACE_CORNERS and FACE_NORMALS as the twelve floats each face writes, in vectors of four.
struct FaceVectors {
    std::array<Floats4, 3> corners;
    std::array<Floats4, 3> normals;
};

std::array<FaceVectors, 6> face_vectors() {
    std::array<FaceVectors, 6> out{};
    for (std::size_t f = 0; f < 6; ++f) {
        for (std::size_t i = 0; i < 12; ++i) {
            out[f].corners[i / 4][i % 4] = FACE_CORNERS[f][i / 3][i % 3];
            out[f].normals[i / 4][i % 4] = FACE_NORMALS[f][i % 3];
        }
    }
    return out;
}
const std::array<FaceVectors, 6> FACE_VECTORS = face_vectors();

using world::ChunkSection;
using Occupancy = ChunkSection::Occupancy;
constexpr std::size_t WORDS = std::tuple_size_v<Occupancy>;

// One bit per block and face, in block index order: word y * 4 + z / 4, bit (z % 4) * 16 + x.
using FaceMasks = std::array<Occupancy, 6>;

constexpr std::uint64_t X_LOW = 0x0001000100010001ull;  // x = 0 of each of a word's four rows
constexpr std::uint64_t X_HIGH = X_LOW << 15;           // x = 15

// The exposed faces of one section, given the occupancy of the sections below and above (null
// at the column's bottom and top, where every face is open).
void exposed_faces(const Occupancy& here, const Occupancy* below, const Occupancy* above, FaceMasks& out) {
    for (std::size_t w = 0; w < WORDS; ++w) {
        const std::uint64_t o = here[w];
        const std::size_t row_group = w % 4;
        const std::uint64_t east = (o >> 1) & ~X_HIGH;
        const std::uint64_t west = (o << 1) & ~X_LOW;
        const std::uint64_t up = w + 4 < WORDS ? here[w + 4] : above != nullptr ? (*above)[w + 4 - WORDS] : 0;
        const std::uint64_t down = w >= 4 ? here[w - 4] : below != nullptr ? (*below)[w + WORDS - 4] : 0;
        const std::uint64_t south = (o >> 16) | (row_group < 3 ? here[w + 1] << 48 : 0);
        const std::uint64_t north = (o << 16) | (row_group > 0 ? here[w - 1] >> 48 : 0);
        out[0][w] = o & ~east;
        out[1][w] = o & ~west;
        out[2][w] = o & ~up;
        out[3][w] = o & ~down;
        out[4][w] = o & ~south;
        out[5][w] = o & ~north;
    }
}

// Calls visit(section, masks) for every section, bottom first, keeping only three sections'
// occupancy at a time so the work and memory do not depend on anything but the column.
template <class Visit>
void for_each_section_faces(const world::ChunkColumn& column, Visit&& visit) {
    const auto& sections = column.sections;
    if (sections.empty()) return;
    std::array<Occupancy, 3> window;
    FaceMasks masks;
    sections[0].occupancy(window[1]);
    for (std::size_t s = 0; s < sections.size(); ++s) {
        Occupancy& here = window[(s + 1) % 3];
        Occupancy& above = window[(s + 2) % 3];
        const Occupancy* below = s > 0 ? &window[s % 3] : nullptr;
        const bool has_above = s + 1 < sections.size();
        if (has_above) sections[s + 1].occupancy(above);
        exposed_faces(here, below, has_above ? &above : nullptr, masks);
        visit(s, masks);
    }
}

std::uint64_t count_faces(const FaceMasks& masks) {
    return world::count_bits(std::span(masks.front().data(), masks.size() * WORDS));
}

}  // namespace

void add_quad(ChunkMesh& mesh, const std::array<Vec3, 4>& corners, const Vec3& normal) {
    const auto base = static_cast<std::uint32_t>(mesh.positions.size());
    for (const Vec3& corner : corners) mesh.positions.push_back(corner);
    for (int i = 0; i < 4; ++i) mesh.normals.push_back(normal);
    for (std::uint32_t offset : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(base + offset);
}

std::uint64_t count_chunk_faces(const world::ChunkColumn& column) {
    std::uint64_t faces = 0;
    for_each_section_faces(column, [&](std::size_t, const FaceMasks& masks) { faces += count_faces(masks); });
    return faces;
}

Status build_chunk_mesh(const world::ChunkColumn& column, ChunkMesh& mesh, std::size_t max_faces) {
    // Counted first, so the lists are sized once and the bound is checked before any of it.
    const std::uint64_t faces = count_chunk_faces(column);
    if (faces > max_faces) {
        mesh.positions.clear();
        mesh.normals.clear();
        mesh.indices.clear();
        return fail("mesh of {} faces exceeds {}", faces, max_faces);
    }
    // Resized without clearing: every element is overwritten below, and a reused mesh of
    // similar size then initialises nothing.
    const auto n = static_cast<std::size_t>(faces);
    mesh.positions.resize(n * 4);
    mesh.normals.resize(n * 4);
    mesh.indices.resize(n * 6);
    Vec3* position = mesh.positions.data();
    Vec3* normal = mesh.normals.data();
    std::uint32_t* index = mesh.indices.data();
    std::uint32_t base = 0;

    for_each_section_faces(column, [&](std::size_t s, const FaceMasks& masks) {
        for (std::size_t w = 0; w < WORDS; ++w) {
            std::uint64_t any = 0;
            for (const auto& m : masks) any |= m[w];
            while (any != 0) {
                const auto bit = static_cast<unsigned>(__builtin_ctzll(any));
                any &= any - 1;
                const float x = static_cast<float>(bit % 16);
                const float y = static_cast<float>(s * 16 + w / 4);
                const float z = static_cast<float>((w % 4) * 4 + bit / 16);
                // A face's four corners are twelve floats: the block's x, y, z repeated, plus
                // the face's offsets, written as three vectors of four.
                const std::array<Floats4, 3> origin{Floats4{x, y, z, x}, Floats4{y, z, x, y}, Floats4{z, x, y, z}};
                unsigned open = 0;
                for (unsigned face = 0; face < 6; ++face)
                    open |= static_cast<unsigned>(masks[face][w] >> bit & 1) << face;
                // Faces in order, without a branch per face that the data makes unpredictable.
                while (open != 0) {
                    const auto face = static_cast<std::size_t>(__builtin_ctz(open));
                    open &= open - 1;
                    const FaceVectors& v = FACE_VECTORS[face];
                    for (std::size_t k = 0; k < 3; ++k) {
                        const Floats4 corners = origin[k] + v.corners[k];
                        std::memcpy(reinterpret_cast<float*>(position) + 4 * k, &corners, sizeof corners);
                        std::memcpy(reinterpret_cast<float*>(normal) + 4 * k, &v.normals[k], sizeof corners);
                    }
                    const Ints4 first = Ints4{0, 1, 2, 0} + base;
                    const std::uint32_t last[2] = {base + 2, base + 3};
                    std::memcpy(index, &first, sizeof first);
                    std::memcpy(index + 4, last, sizeof last);
                    position += 4;
                    normal += 4;
                    index += 6;
                    base += 4;
                }
            }
        }
    });
    return {};
}

ChunkMesh build_chunk_mesh(const world::ChunkColumn& column) {
    ChunkMesh mesh;
    (void)build_chunk_mesh(column, mesh);
    return mesh;
}

world::ChunkColumn demo_column() {
    world::ChunkColumn column;
    column.sections.push_back(ChunkSection::filled(1));
    std::vector<std::uint32_t> lattice(ChunkSection::BLOCKS, 0);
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
    column.sections.emplace_back(lattice);
    return column;
}

}  // namespace quill::render
