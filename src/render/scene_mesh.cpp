#include "render/scene_mesh.hpp"

#include <array>
#include <cmath>

namespace quill::render {
namespace {

constexpr int ROW = 18;          // 16 blocks and a border on each side
constexpr int LAYER = ROW * ROW;

std::uint32_t pack(Rgba8 c) {
    return static_cast<std::uint32_t>(c.r) | static_cast<std::uint32_t>(c.g) << 8 |
           static_cast<std::uint32_t>(c.b) << 16 | static_cast<std::uint32_t>(c.a) << 24;
}

bool opaque(std::uint32_t packed) { return packed >= 0xFF000000U; }

std::uint32_t shaded(std::uint32_t rgba, float shade) {
    const auto [r, g, b] = unpack_rgb(rgba);
    auto scale = [shade](std::uint8_t v) { return static_cast<std::uint32_t>(std::lround(v * shade)); };
    return scale(r) | scale(g) << 8 | scale(b) << 16 | (rgba & 0xFF000000U);
}

struct Face {
    int dx, dy, dz;
    float shade;
    std::array<std::array<float, 3>, 4> corners;  // counter-clockwise seen from outside
};

constexpr std::array<Face, 6> FACES{{
    {1, 0, 0, X_SIDE_SHADE, {{{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}}},
    {-1, 0, 0, X_SIDE_SHADE, {{{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}}}},
    {0, 1, 0, TOP_SHADE, {{{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}}},
    {0, -1, 0, BOTTOM_SHADE, {{{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}}}},
    {0, 0, 1, Z_SIDE_SHADE, {{{1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}}}},
    {0, 0, -1, Z_SIDE_SHADE, {{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}}},
}};

}  // namespace

SceneMesh SceneMesher::mesh(const world::ChunkColumn& column, const ColumnNeighbours& neighbours,
                            std::int32_t origin_x, std::int32_t origin_z) {
    const int height = static_cast<int>(16 * column.sections.size());
    grid_.assign(static_cast<std::size_t>(height + 2) * LAYER, 0);
    auto cell = [](int x, int y, int z) {
        return static_cast<std::size_t>(y + 1) * LAYER + static_cast<std::size_t>(z + 1) * ROW +
               static_cast<std::size_t>(x + 1);
    };
    auto color_of = [this](std::uint32_t state) {
        const Rgba8 c = state_color(colors_, state);
        return c.a == 0 ? 0U : pack(c);
    };
    for (std::size_t s = 0; s < column.sections.size(); ++s) {
        column.sections[s].expand(ids_);
        for (int ly = 0; ly < 16; ++ly) {
            const int y = static_cast<int>(s) * 16 + ly;
            for (int z = 0; z < 16; ++z) {
                for (int x = 0; x < 16; ++x) grid_[cell(x, y, z)] = color_of(ids_[ly * 256 + z * 16 + x]);
            }
        }
    }
    // The neighbours' blocks along the shared sides, to hide faces buried between columns.
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < 16; ++i) {
            if (neighbours.east) grid_[cell(16, y, i)] = color_of(neighbours.east->block_at(0, y, i));
            if (neighbours.west) grid_[cell(-1, y, i)] = color_of(neighbours.west->block_at(15, y, i));
            if (neighbours.south) grid_[cell(i, y, 16)] = color_of(neighbours.south->block_at(i, y, 0));
            if (neighbours.north) grid_[cell(i, y, -1)] = color_of(neighbours.north->block_at(i, y, 15));
        }
    }

    SceneMesh out;
    const float base_x = static_cast<float>((static_cast<std::int64_t>(column.x) - origin_x) * 16);
    const float base_z = static_cast<float>((static_cast<std::int64_t>(column.z) - origin_z) * 16);
    // Top layers first: seen from above, the surface is drawn before what it hides, and a
    // depth test can then skip the hidden fragments early.
    for (int y = height - 1; y >= 0; --y) {
        for (int z = 0; z < 16; ++z) {
            for (int x = 0; x < 16; ++x) {
                const std::uint32_t color = grid_[cell(x, y, z)];
                if (color == 0) continue;
                const bool solid = opaque(color);
                auto& indices = solid ? out.indices : out.translucent_indices;
                for (const Face& face : FACES) {
                    // An opaque block hides any face; water hides only water's faces, so the
                    // ground under it stays drawn.
                    const std::uint32_t beside = grid_[cell(x + face.dx, y + face.dy, z + face.dz)];
                    if (beside != 0 && (opaque(beside) || !solid)) continue;
                    const auto first = static_cast<std::uint32_t>(out.vertices.size());
                    const std::uint32_t rgba = shaded(color, face.shade);
                    for (const auto& corner : face.corners) {
                        out.vertices.push_back({base_x + static_cast<float>(x) + corner[0],
                                                static_cast<float>(y) + corner[1],
                                                base_z + static_cast<float>(z) + corner[2], rgba});
                    }
                    indices.insert(indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
                }
            }
        }
    }
    return out;
}

}  // namespace quill::render
