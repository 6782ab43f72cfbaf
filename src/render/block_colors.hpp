#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// A flat colour per block, for drawing the world without textures.
namespace quill::render {

struct Rgba8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;  // a == 0: not drawn; below 255: seen through
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// The colour of a block by its name ("grass_block"): a chosen colour for the common blocks and
// block families (dyed, wooden, stone and ore variants), otherwise a colour hashed from the
// name, the same on every run. Air and the other invisible blocks are not drawn.
Rgba8 block_color(std::string_view block);

// How opaque water is drawn: the ground under it shows through.
inline constexpr std::uint8_t WATER_ALPHA = 150;

// The colour of every 1.21.1 block state, indexed by state id (built once). Ids past the end
// are unknown and, like air, not drawn.
std::span<const Rgba8> state_colors();

inline Rgba8 state_color(std::span<const Rgba8> colors, std::uint32_t state) {
    return state < colors.size() ? colors[state] : Rgba8{};
}

}  // namespace quill::render
