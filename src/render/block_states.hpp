#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Block-state ids of the game's 1.21.1 data: which block a chunk's state id belongs to, and
// that state's property values. Generated at build time from minecraft-data's blocks table.
namespace quill::render {

// Ids 0 up to this are known; anything at or above it is not a 1.21.1 state.
std::uint32_t block_state_count();

// The block that owns a state ("grass_block"), or nothing for an unknown id.
std::optional<std::string_view> block_name(std::uint32_t state);

// The state spelled out: "stone", "grass_block[snowy=false]", properties in the game's order.
std::optional<std::string> block_state_name(std::uint32_t state);

}  // namespace quill::render
