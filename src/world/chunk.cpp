#include "world/chunk.hpp"

#include <algorithm>

namespace quill::world {

std::uint32_t ChunkColumn::block_at(int x, int y, int z) const {
    if (x < 0 || x > 15 || z < 0 || z > 15 || y < 0) return 0;
    auto section = static_cast<std::size_t>(y / 16);
    if (section >= sections.size()) return 0;
    const auto& ids = sections[section].block_states;
    auto index = static_cast<std::size_t>((y % 16) * 256 + z * 16 + x);
    return index < ids.size() ? ids[index] : 0;
}

std::uint64_t count_non_air(const ChunkColumn& column) {
    std::uint64_t count = 0;
    for (const auto& section : column.sections) {
        // A branch-free count the compiler vectorises.
        count += static_cast<std::uint64_t>(
            std::count_if(section.block_states.begin(), section.block_states.end(),
                          [](std::uint32_t id) { return id != 0; }));
    }
    return count;
}

}  // namespace quill::world
