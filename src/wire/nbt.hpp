#pragma once

#include <cstdint>

#include "platform/error.hpp"
#include "wire/packet.hpp"

namespace quill::wire {

// Network-NBT type ids.
enum NbtTag : std::uint8_t {
    TAG_END = 0,
    TAG_BYTE = 1,
    TAG_SHORT = 2,
    TAG_INT = 3,
    TAG_LONG = 4,
    TAG_FLOAT = 5,
    TAG_DOUBLE = 6,
    TAG_BYTE_ARRAY = 7,
    TAG_STRING = 8,
    TAG_LIST = 9,
    TAG_COMPOUND = 10,
    TAG_INT_ARRAY = 11,
    TAG_LONG_ARRAY = 12,
};

// Nested Lists and Compounds beyond this depth are refused instead of exhausting the stack.
inline constexpr int MAX_NBT_DEPTH = 512;

// Skips the payload of one network-NBT value of type `tag`, checking its structure on the
// way. On success the reader sits just past the payload; on failure its position is
// unspecified and the caller abandons it.
Status skip_nbt(PacketReader& reader, std::uint8_t tag);

}  // namespace quill::wire
