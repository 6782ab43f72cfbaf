#include "render/scene_mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace quill::render {
namespace {

constexpr int ROW = 18;  // 16 blocks and a border on each side
constexpr int LAYER = ROW * ROW;

std::uint32_t pack(Rgba8 c) {
    return static_cast<std::uint32_t>(c.r) | static_cast<std::uint32_t>(c.g) << 8 |
           static_cast<std::uint32_t>(c.b) << 16 | static_cast<std::uint32_t>(c.a) << 24;
}

bool opaque(std::uint32_t packed) { return packed >= 0xFF000000U; }

bool see_through(std::uint32_t color) { return color == 0 || !opaque(color); }

// Whether a face of a block of `color` shows beside a block of colour `beside`.
bool face_shown(std::uint32_t color, std::uint32_t beside) {
    // An opaque block hides any face; water hides only water's faces, so the ground under
    // it stays drawn.
    return beside == 0 || (!opaque(beside) && opaque(color));
}

std::uint32_t shaded(std::uint32_t rgba, float shade) {
    const auto [r, g, b] = unpack_rgb(rgba);
    auto scale = [shade](std::uint8_t v) { return static_cast<std::uint32_t>(std::lround(v * shade)); };
    return scale(r) | scale(g) << 8 | scale(b) << 16 | (rgba & 0xFF000000U);
}

// The grid cell of block (x, y, z) of the column; -1 and 16 (and the layers below and above)
// are the border.
std::size_t cell(int x, int y, int z) {
    return static_cast<std::size_t>(y + 1) * LAYER + static_cast<std::size_t>(z + 1) * ROW +
           static_cast<std::size_t>(x + 1);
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

// The step from a grid cell to its neighbour, in the FACES order.
constexpr std::array<std::ptrdiff_t, 6> STEPS{1, -1, LAYER, -LAYER, ROW, -ROW};

}  // namespace

// The mesh being built, placed where its column sits in the scene.
struct SceneMesher::Quads {
    SceneMesh& out;
    float base_x;
    float base_z;

    // Adds a quad covering `size` blocks from block `at` with the corners of `face`, which
    // keeps the winding (the unit corners are only stretched).
    void add(std::vector<std::uint32_t>& indices, const Face& face, const std::array<int, 3>& at,
             const std::array<int, 3>& size, std::uint32_t rgba) {
        const auto first = static_cast<std::uint32_t>(out.vertices.size());
        for (const auto& corner : face.corners) {
            out.vertices.push_back({base_x + static_cast<float>(at[0]) + corner[0] * static_cast<float>(size[0]),
                                    static_cast<float>(at[1]) + corner[1] * static_cast<float>(size[1]),
                                    base_z + static_cast<float>(at[2]) + corner[2] * static_cast<float>(size[2]),
                                    rgba});
        }
        indices.insert(indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
    }
};

// One layer of the faces that point one way (`face`, in the FACES order): `layer` along the
// axis they face (`normal`), and the plane's two axes, along rows (u) and from row to row (v).
struct SceneMesher::Plane {
    std::size_t face;
    std::size_t normal;
    std::size_t u_axis;
    std::size_t v_axis;
    int u_size;
    int v_size;
    int layer;

    std::array<int, 3> block(int u, int v) const {
        std::array<int, 3> at{};
        at[normal] = layer;
        at[u_axis] = u;
        at[v_axis] = v;
        return at;
    }
};

SceneMesh SceneMesher::mesh(const world::ChunkColumn& column, const ColumnNeighbours& neighbours, std::int32_t origin_x,
                            std::int32_t origin_z) {
    SceneMesh out;
    const int top = fill_grid(column);
    if (top < 0) return out;
    fill_borders(neighbours, top);
    flood_from_outside(top);
    Quads quads{.out = out,
                .base_x = static_cast<float>((static_cast<std::int64_t>(column.x) - origin_x) * 16),
                .base_z = static_cast<float>((static_cast<std::int64_t>(column.z) - origin_z) * 16)};
    mesh_opaque(top, quads);
    mesh_translucent(top, quads);
    collect_ranges(top, out);
    return out;
}

std::uint32_t SceneMesher::color_of(std::uint32_t state) const {
    const Rgba8 c = state_color(colors_, state);
    return c.a == 0 ? 0U : pack(c);
}

int SceneMesher::fill_grid(const world::ChunkColumn& column) {
    const int height = static_cast<int>(16 * column.sections.size());
    grid_.assign(static_cast<std::size_t>(height + 2) * LAYER, 0);
    // The highest layer with a drawn block: above it is open sky, with nothing to mesh.
    int top = -1;
    for (std::size_t s = 0; s < column.sections.size(); ++s) {
        column.sections[s].expand(ids_);
        for (int ly = 0; ly < 16; ++ly) {
            const int y = static_cast<int>(s) * 16 + ly;
            std::uint32_t any = 0;
            for (int z = 0; z < 16; ++z) {
                for (int x = 0; x < 16; ++x) {
                    const std::uint32_t color = color_of(ids_[ly * 256 + z * 16 + x]);
                    grid_[cell(x, y, z)] = color;
                    any |= color;
                }
            }
            if (any != 0) top = y;
        }
    }
    return top;
}

void SceneMesher::fill_borders(const ColumnNeighbours& neighbours, int top) {
    // The neighbours' blocks along the shared sides, to hide faces buried between columns.
    for (int y = 0; y <= top; ++y) {
        for (int i = 0; i < 16; ++i) {
            if (neighbours.east) grid_[cell(16, y, i)] = color_of(neighbours.east->block_at(0, y, i));
            if (neighbours.west) grid_[cell(-1, y, i)] = color_of(neighbours.west->block_at(15, y, i));
            if (neighbours.south) grid_[cell(i, y, 16)] = color_of(neighbours.south->block_at(i, y, 0));
            if (neighbours.north) grid_[cell(i, y, -1)] = color_of(neighbours.north->block_at(i, y, 15));
        }
    }
}

void SceneMesher::flood_from_outside(int top) {
    // Air and water that can be seen from outside the column: what the flood from its top,
    // bottom and open sides reaches. Everything outside counts as reached. A face is drawn
    // only towards a reached cell, so the walls of caves sealed inside the ground, which no
    // view from outside shows but which a rasteriser would still test pixel by pixel, go.
    reached_.assign(grid_.size(), 1);
    for (int y = 0; y <= top; ++y) {
        for (int z = 0; z < 16; ++z) {
            for (int x = 0; x < 16; ++x) reached_[cell(x, y, z)] = 0;
        }
    }
    flood_.clear();
    auto visit = [&](std::size_t i) {
        if (reached_[i] == 0 && see_through(grid_[i])) {
            reached_[i] = 1;
            flood_.push_back(i);
        }
    };
    for (int y = 0; y <= top; ++y) {
        for (int z = 0; z < 16; ++z) {
            for (int x = 0; x < 16; ++x) {
                if (x != 0 && x != 15 && z != 0 && z != 15 && y != 0 && y != top) continue;
                const std::size_t i = cell(x, y, z);
                for (const std::ptrdiff_t step : STEPS) {
                    const auto beyond = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + step);
                    // A cell outside the column (its border) opens onto this one if seen through.
                    const int bx = x + (step == 1 ? 1 : step == -1 ? -1 : 0);
                    const int by = y + (step == LAYER ? 1 : step == -LAYER ? -1 : 0);
                    const int bz = z + (step == ROW ? 1 : step == -ROW ? -1 : 0);
                    // Above the top layer is open sky.
                    const bool outside = bx < 0 || bx > 15 || bz < 0 || bz > 15 || by < 0 || by > top;
                    if (outside && see_through(grid_[beyond])) visit(i);
                }
            }
        }
    }
    while (!flood_.empty()) {
        const std::size_t i = flood_.back();
        flood_.pop_back();
        for (const std::ptrdiff_t step : STEPS) visit(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + step));
    }
}

void SceneMesher::mesh_opaque(int top, Quads& quads) {
    const int bands = top / BAND_LAYERS + 1;
    if (by_range_.size() < static_cast<std::size_t>(bands) * FACES.size()) {
        by_range_.resize(static_cast<std::size_t>(bands) * FACES.size());
    }
    for (auto& range : by_range_) {
        range.indices.clear();
        range.low = {1e30F, 1e30F, 1e30F};
        range.high = {-1e30F, -1e30F, -1e30F};
    }

    // Opaque faces: in each plane, neighbouring faces of one colour become one rectangle. The
    // colours are flat, so the picture is the same with a fraction of the triangles, which is
    // what a software rasteriser spends its time on.
    const std::array<int, 3> extent{16, top + 1, 16};
    for (std::size_t f = 0; f < FACES.size(); ++f) {
        const std::size_t normal = f / 2;
        Plane plane{.face = f,
                    .normal = normal,
                    .u_axis = normal == 0 ? std::size_t{2} : std::size_t{0},
                    .v_axis = normal == 1 ? std::size_t{2} : std::size_t{1},
                    .u_size = 0,
                    .v_size = 0,
                    .layer = 0};
        plane.u_size = extent[plane.u_axis];
        plane.v_size = extent[plane.v_axis];
        mask_.assign(static_cast<std::size_t>(plane.u_size) * static_cast<std::size_t>(plane.v_size), 0);
        for (int slice = 0; slice < extent[normal]; ++slice) {
            // Top layers first: seen from above, the surface is drawn before what it hides,
            // and a depth test can then skip the hidden fragments early.
            plane.layer = normal == 1 ? extent[normal] - 1 - slice : slice;
            if (mask_plane(plane)) merge_plane(plane, quads);
        }
    }
}

bool SceneMesher::mask_plane(Plane plane) {
    const Face& face = FACES[plane.face];
    const std::array<int, 3> step{face.dx, face.dy, face.dz};
    bool any = false;
    for (int v = 0; v < plane.v_size; ++v) {
        for (int u = 0; u < plane.u_size; ++u) {
            const std::array<int, 3> at = plane.block(u, v);
            const std::uint32_t color = grid_[cell(at[0], at[1], at[2])];
            std::uint32_t shown = 0;
            const std::size_t beside = cell(at[0] + step[0], at[1] + step[1], at[2] + step[2]);
            if (color != 0 && opaque(color) && reached_[beside] != 0 && face_shown(color, grid_[beside])) {
                shown = shaded(color, face.shade);
                any = true;
            }
            mask_[static_cast<std::size_t>(v * plane.u_size + u)] = shown;
        }
    }
    return any;
}

void SceneMesher::merge_plane(Plane plane, Quads& quads) {
    const int u_size = plane.u_size;
    const int v_size = plane.v_size;
    for (int v = 0; v < v_size; ++v) {
        for (int u = 0; u < u_size; ++u) {
            const std::uint32_t rgba = mask_[static_cast<std::size_t>(v * u_size + u)];
            if (rgba == 0) continue;
            auto same = [&](int uu, int vv) { return mask_[static_cast<std::size_t>(vv * u_size + uu)] == rgba; };
            int width = 1;
            while (u + width < u_size && same(u + width, v)) ++width;
            int rows = 1;
            for (; v + rows < v_size; ++rows) {
                bool whole = true;
                for (int i = 0; i < width && whole; ++i) whole = same(u + i, v + rows);
                if (!whole) break;
            }
            for (int j = 0; j < rows; ++j) {
                for (int i = 0; i < width; ++i) mask_[static_cast<std::size_t>((v + j) * u_size + u + i)] = 0;
            }
            std::array<int, 3> size{1, 1, 1};
            size[plane.u_axis] = width;
            size[plane.v_axis] = rows;
            add_opaque(quads, plane.face, plane.block(u, v), size, rgba);
        }
    }
}

void SceneMesher::add_opaque(Quads& quads, std::size_t f, const std::array<int, 3>& at, const std::array<int, 3>& size,
                             std::uint32_t rgba) {
    RangeList& range = by_range_[static_cast<std::size_t>(at[1] / BAND_LAYERS) * FACES.size() + f];
    const std::vector<SceneVertex>& vertices = quads.out.vertices;
    const std::size_t first = vertices.size();
    quads.add(range.indices, FACES[f], at, size, rgba);
    for (std::size_t v = first; v < vertices.size(); ++v) {
        const Point3 p{vertices[v].x, vertices[v].y, vertices[v].z};
        for (std::size_t k = 0; k < 3; ++k) {
            range.low[k] = std::min(range.low[k], p[k]);
            range.high[k] = std::max(range.high[k], p[k]);
        }
    }
}

void SceneMesher::mesh_translucent(int top, Quads& quads) {
    // See-through faces one by one, top layers first.
    for (int y = top; y >= 0; --y) {
        for (int z = 0; z < 16; ++z) {
            for (int x = 0; x < 16; ++x) {
                const std::uint32_t color = grid_[cell(x, y, z)];
                if (color == 0 || opaque(color)) continue;
                for (const Face& face : FACES) {
                    const std::size_t beside = cell(x + face.dx, y + face.dy, z + face.dz);
                    if (reached_[beside] == 0 || !face_shown(color, grid_[beside])) continue;
                    quads.add(quads.out.translucent_indices, face, {x, y, z}, {1, 1, 1}, shaded(color, face.shade));
                }
            }
        }
    }
}

void SceneMesher::collect_ranges(int top, SceneMesh& out) {
    const int bands = top / BAND_LAYERS + 1;
    std::size_t opaque_indices = 0;
    for (const auto& range : by_range_) opaque_indices += range.indices.size();
    out.indices.reserve(opaque_indices);
    // Top bands first, as the faces within a band are.
    for (int band = bands - 1; band >= 0; --band) {
        for (std::size_t f = 0; f < FACES.size(); ++f) {
            const RangeList& range = by_range_[static_cast<std::size_t>(band) * FACES.size() + f];
            if (range.indices.empty()) continue;
            out.ranges.push_back({.first = static_cast<std::uint32_t>(out.indices.size()),
                                  .count = static_cast<std::uint32_t>(range.indices.size()),
                                  .direction = static_cast<std::uint32_t>(f),
                                  .low = range.low,
                                  .high = range.high});
            out.indices.insert(out.indices.end(), range.indices.begin(), range.indices.end());
        }
    }
}

}  // namespace quill::render
