#include "render/block_states.hpp"

#include <algorithm>
#include <iterator>
#include <span>

namespace quill::render {
namespace {

struct GeneratedProperty {
    std::string_view name;
    std::uint16_t first_value;
    std::uint16_t value_count;
};

struct GeneratedBlock {
    std::string_view name;
    std::uint32_t first_state;
    std::uint16_t first_property_ref;
    std::uint16_t property_count;
};

#include "block_states_data.inc"

const GeneratedBlock* block_of(std::uint32_t state) {
    if (state >= GENERATED_STATE_COUNT) return nullptr;
    // Blocks are sorted by their first state and cover every id without gaps.
    const auto after = std::upper_bound(std::begin(GENERATED_BLOCKS), std::end(GENERATED_BLOCKS), state,
                                        [](std::uint32_t id, const GeneratedBlock& b) { return id < b.first_state; });
    return std::prev(after);
}

}  // namespace

std::uint32_t block_state_count() { return GENERATED_STATE_COUNT; }

std::optional<std::string_view> block_name(std::uint32_t state) {
    const GeneratedBlock* block = block_of(state);
    if (block == nullptr) return std::nullopt;
    return block->name;
}

std::optional<std::string> block_state_name(std::uint32_t state) {
    const GeneratedBlock* block = block_of(state);
    if (block == nullptr) return std::nullopt;
    std::string name(block->name);
    if (block->property_count == 0) return name;
    const std::span refs(GENERATED_PROPERTY_REFS + block->first_property_ref, block->property_count);
    // The last property varies fastest: peel the offset from the back.
    std::uint32_t offset = state - block->first_state;
    std::string_view chosen[16];
    for (std::size_t i = refs.size(); i-- > 0;) {
        const GeneratedProperty& p = GENERATED_PROPERTIES[refs[i]];
        chosen[i] = GENERATED_VALUES[p.first_value + offset % p.value_count];
        offset /= p.value_count;
    }
    name += '[';
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (i > 0) name += ',';
        name += GENERATED_PROPERTIES[refs[i]].name;
        name += '=';
        name += chosen[i];
    }
    name += ']';
    return name;
}

}  // namespace quill::render
