#pragma once

#include <cstdint>

#include "platform/error.hpp"
#include "wire/packet.hpp"

namespace quill::wire {

// Nested Lists and Compounds beyond this depth are refused instead of exhausting the stack.
inline constexpr int MAX_NBT_DEPTH = 512;

// Skips the payload of one network-NBT value of type `tag`, checking its structure on the
// way. On success the reader sits just past the payload; on failure its position is
// unspecified and the caller abandons it.
Status skip_nbt(PacketReader& reader, std::uint8_t tag);

}  // namespace quill::wire
