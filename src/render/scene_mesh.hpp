#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "render/block_colors.hpp"
#include "render/window_scene.hpp"
#include "world/chunk.hpp"

namespace quill::render {

// Brightness of a face by the way it faces, so that shapes read without lighting: tops
// brightest, then the X sides, the Z sides, and bottoms darkest.
inline constexpr float TOP_SHADE = 1.0F;
inline constexpr float X_SIDE_SHADE = 0.8F;
inline constexpr float Z_SIDE_SHADE = 0.65F;
inline constexpr float BOTTOM_SHADE = 0.5F;

// The columns beside the one being meshed, where known. A face on the column's side is hidden
// only by a drawn block of the neighbour; without a neighbour it is drawn.
struct ColumnNeighbours {
    const world::ChunkColumn* east = nullptr;   // +X
    const world::ChunkColumn* west = nullptr;   // -X
    const world::ChunkColumn* south = nullptr;  // +Z
    const world::ChunkColumn* north = nullptr;  // -Z
};

// Builds the coloured faces of chunk columns: every drawn block (one with a colour, see
// block_colors.hpp) is a unit cube, and a face is kept where the block beside it is not drawn
// (air, unknown, or outside the column's sections) or is seen through (water beside a solid
// block). Faces of see-through blocks go to the mesh's translucent list; opaque ones are
// grouped in draw ranges by direction and band of layers (BAND_LAYERS high, top band
// first), and neighbouring ones of a colour in a plane are merged into one rectangle. Faces that only a sealed cave
// could see (air no path from outside the column reaches) are left out. Keeps its work space between columns.
class SceneMesher {
public:
    static constexpr int BAND_LAYERS = 32;

    explicit SceneMesher(std::span<const Rgba8> colors = state_colors()) : colors_(colors) {}

    // Scene positions are in blocks: the column's block (x, y, z) sits at
    // ((column.x - origin_x) * 16 + x, y, (column.z - origin_z) * 16 + z), y counted from the
    // bottom of its first section.
    SceneMesh mesh(const world::ChunkColumn& column, const ColumnNeighbours& neighbours = {}, std::int32_t origin_x = 0,
                   std::int32_t origin_z = 0);

private:
    struct Quads;
    struct Plane;

    // The phases of mesh(), in order; `top` is the highest layer with a drawn block.
    int fill_grid(const world::ChunkColumn& column);
    void fill_borders(const ColumnNeighbours& neighbours, int top);
    void flood_from_outside(int top);
    void mesh_opaque(int top, Quads& quads);
    void mesh_translucent(int top, Quads& quads);
    void collect_ranges(int top, SceneMesh& out);

    // Opaque meshing, a plane at a time: the plane's shown faces go to `mask_` (false when it
    // has none), then are merged into quads.
    bool mask_plane(Plane plane);
    void merge_plane(Plane plane, Quads& quads);
    void add_opaque(Quads& quads, std::size_t f, const std::array<int, 3>& at, const std::array<int, 3>& size,
                    std::uint32_t rgba);
    std::uint32_t color_of(std::uint32_t state) const;

    std::span<const Rgba8> colors_;
    std::vector<std::uint32_t> grid_;  // packed colours with a one-block border; 0 is not drawn
    std::array<std::uint32_t, world::ChunkSection::BLOCKS> ids_{};  // one section's ids
    // Opaque quads per band of layers and face direction, with the box they lie in.
    struct RangeList {
        std::vector<std::uint32_t> indices;
        Point3 low{};
        Point3 high{};
    };
    std::vector<RangeList> by_range_;
    std::vector<std::uint32_t> mask_;    // one plane's face colours, while merging them
    std::vector<std::uint8_t> reached_;  // per grid cell: seen from outside the column
    std::vector<std::size_t> flood_;     // cells still to spread from
};

// (r, g, b) of a packed vertex colour.
inline std::array<std::uint8_t, 3> unpack_rgb(std::uint32_t rgba) {
    return {static_cast<std::uint8_t>(rgba), static_cast<std::uint8_t>(rgba >> 8),
            static_cast<std::uint8_t>(rgba >> 16)};
}

}  // namespace quill::render
