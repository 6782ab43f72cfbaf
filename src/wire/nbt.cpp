#include "wire/nbt.hpp"

#include "platform/try.hpp"

namespace quill::wire {
namespace {

struct FixedTag {
    std::size_t size;
    const char* message;
};

// Payload size and short-read message of the fixed-size types 0-6.
constexpr FixedTag FIXED_TAGS[] = {
    {0, ""},          {1, "nbt byte"},  {2, "nbt short"},  {4, "nbt int"},
    {8, "nbt long"},  {4, "nbt float"}, {8, "nbt double"},
};

// Skips `count` elements of `element_size` bytes; a negative count can never be met.
Status skip_elements(PacketReader& reader, std::int32_t count, std::size_t element_size, const char* message) {
    if (count < 0) return fail(message);
    auto total = static_cast<std::uint64_t>(count) * element_size;
    if (total > reader.left()) return fail(message);
    reader.skip(static_cast<std::size_t>(total));
    return {};
}

Status skip_payload(PacketReader& reader, std::uint8_t tag, int depth);

Status skip_list(PacketReader& reader, int depth) {
    auto element = reader.read_u8();
    if (!element) return fail("nbt list tag");
    auto count = reader.read_i32();
    if (!count || *count < 0) return fail("nbt list len");
    if (*count == 0) return {};  // the element type of an empty list is never examined
    if (*element <= TAG_DOUBLE) {
        // Fixed-size elements are skipped in one step: same outcome as one at a time, without
        // two billion rounds for a list of End.
        const auto& fixed = FIXED_TAGS[*element];
        return skip_elements(reader, *count, fixed.size, fixed.message);
    }
    // Every other element type consumes at least one byte or fails, so this loop is bounded
    // by the input's length.
    for (std::int32_t i = 0; i < *count; ++i) {
        QUILL_TRY(skip_payload(reader, *element, depth));
    }
    return {};
}

Status skip_compound(PacketReader& reader, int depth) {
    for (;;) {
        auto entry = reader.read_u8();
        if (!entry) return fail("nbt comp tag");
        if (*entry == TAG_END) return {};
        auto name_len = reader.read_u16();
        if (!name_len) return fail("nbt name len");
        auto name = reader.read_bytes(*name_len);
        if (!name) return fail("nbt name");
        // The game's modified UTF-8 (C0 80 for NUL, surrogate pairs) is not standard UTF-8.
        if (!platform::is_valid_utf8(*name)) return fail(Error("nbt name utf8", Error("invalid utf-8 sequence")));
        QUILL_TRY(skip_payload(reader, *entry, depth));
    }
}

Status skip_payload(PacketReader& reader, std::uint8_t tag, int depth) {
    if (tag <= TAG_DOUBLE) {
        const auto& fixed = FIXED_TAGS[tag];
        if (!reader.skip(fixed.size)) return fail(fixed.message);
        return {};
    }
    switch (tag) {
        case TAG_BYTE_ARRAY: {
            auto count = reader.read_i32();
            if (!count) return fail("nbt ba len");
            // Taken as unsigned: a negative count is huge and cannot be met.
            if (static_cast<std::uint32_t>(*count) > reader.left()) return fail("nbt ba");
            reader.skip(static_cast<std::uint32_t>(*count));
            return {};
        }
        case TAG_STRING: {
            auto len = reader.read_u16();
            if (!len) return fail("nbt str len");
            if (!reader.skip(*len)) return fail("nbt str");
            return {};
        }
        case TAG_LIST:
        case TAG_COMPOUND:
            if (depth >= MAX_NBT_DEPTH) return fail("nbt too deep");
            return tag == TAG_LIST ? skip_list(reader, depth + 1) : skip_compound(reader, depth + 1);
        case TAG_INT_ARRAY: {
            auto count = reader.read_i32();
            if (!count) return fail("nbt ia len");
            return skip_elements(reader, *count, 4, "nbt ia");
        }
        case TAG_LONG_ARRAY: {
            auto count = reader.read_i32();
            if (!count) return fail("nbt la len");
            return skip_elements(reader, *count, 8, "nbt la");
        }
        default:
            return fail("unknown NBT tag {}", static_cast<unsigned>(tag));
    }
}

}  // namespace

Status skip_nbt(PacketReader& reader, std::uint8_t tag) { return skip_payload(reader, tag, 0); }

}  // namespace quill::wire
