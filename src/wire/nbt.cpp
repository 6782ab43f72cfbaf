#include "wire/nbt.hpp"

#include <fmt/core.h>

#include "platform/try.hpp"

namespace quill::wire {
namespace {

struct FixedTag {
    std::size_t size;
    const char* message;
};

// Payload size and short-read message of the fixed-size types 0-6.
constexpr FixedTag FIXED_TAGS[] = {
    {0, ""}, {1, "nbt byte"}, {2, "nbt short"}, {4, "nbt int"}, {8, "nbt long"}, {4, "nbt float"}, {8, "nbt double"},
};

// A count the data can never meet; the reader's own failures say where the data ran out.
std::unexpected<Error> negative_count(const PacketReader& reader, const char* message, std::int32_t count) {
    return fail(Error(
        ErrorKind::Malformed, message,
        Error(ErrorKind::Malformed, fmt::format("negative count {} before offset {}", count, reader.position()))));
}

// Skips `count` elements of `element_size` bytes; a negative count can never be met.
Status skip_elements(PacketReader& reader, std::int32_t count, std::size_t element_size, const char* message) {
    if (count < 0) return negative_count(reader, message, count);
    return reader.skip(static_cast<std::size_t>(count) * element_size, message);
}

Status skip_payload(PacketReader& reader, std::uint8_t tag, int depth);

Status skip_list(PacketReader& reader, int depth) {
    const auto element = QUILL_TRY(reader.read_u8("nbt list tag"));
    const auto count = QUILL_TRY(reader.read_i32("nbt list len"));
    if (count < 0) return negative_count(reader, "nbt list len", count);
    if (count == 0) return {};  // the element type of an empty list is never examined
    if (element <= TAG_DOUBLE) {
        // Fixed-size elements are skipped in one step: same outcome as one at a time, without
        // two billion rounds for a list of End.
        const auto& fixed = FIXED_TAGS[element];
        return skip_elements(reader, count, fixed.size, fixed.message);
    }
    // Every other element type consumes at least one byte or fails, so this loop is bounded
    // by the input's length.
    for (std::int32_t i = 0; i < count; ++i) {
        QUILL_TRY(skip_payload(reader, element, depth));
    }
    return {};
}

Status skip_compound(PacketReader& reader, int depth) {
    for (;;) {
        const auto entry = QUILL_TRY(reader.read_u8("nbt comp tag"));
        if (entry == TAG_END) return {};
        const auto name_len = QUILL_TRY(reader.read_u16("nbt name len"));
        const std::size_t name_at = reader.position();
        const auto name = QUILL_TRY(reader.read_bytes(name_len, "nbt name"));
        // The game's modified UTF-8 (C0 80 for NUL, surrogate pairs) is not standard UTF-8.
        if (!platform::is_valid_utf8(name)) {
            return fail(
                Error(ErrorKind::Malformed, "nbt name utf8",
                      Error(ErrorKind::Malformed, fmt::format("invalid utf-8 sequence at offset {}", name_at))));
        }
        QUILL_TRY(skip_payload(reader, entry, depth));
    }
}

Status skip_payload(PacketReader& reader, std::uint8_t tag, int depth) {
    if (tag <= TAG_DOUBLE) {
        const auto& fixed = FIXED_TAGS[tag];
        return reader.skip(fixed.size, fixed.message);
    }
    switch (tag) {
        case TAG_BYTE_ARRAY: {
            const auto count = QUILL_TRY(reader.read_i32("nbt ba len"));
            // Taken as unsigned: a negative count is huge and cannot be met.
            return reader.skip(static_cast<std::uint32_t>(count), "nbt ba");
        }
        case TAG_STRING: {
            const auto len = QUILL_TRY(reader.read_u16("nbt str len"));
            return reader.skip(len, "nbt str");
        }
        case TAG_LIST:
        case TAG_COMPOUND:
            if (depth >= MAX_NBT_DEPTH) return fail(ErrorKind::Malformed, "nbt too deep");
            return tag == TAG_LIST ? skip_list(reader, depth + 1) : skip_compound(reader, depth + 1);
        case TAG_INT_ARRAY: {
            const auto count = QUILL_TRY(reader.read_i32("nbt ia len"));
            return skip_elements(reader, count, 4, "nbt ia");
        }
        case TAG_LONG_ARRAY: {
            const auto count = QUILL_TRY(reader.read_i32("nbt la len"));
            return skip_elements(reader, count, 8, "nbt la");
        }
        default: return fail(ErrorKind::Malformed, "unknown NBT tag {}", static_cast<unsigned>(tag));
    }
}

}  // namespace

Status skip_nbt(PacketReader& reader, std::uint8_t tag) { return skip_payload(reader, tag, 0); }

}  // namespace quill::wire
