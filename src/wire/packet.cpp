/*
 * Holds the out-of-line parts of PacketReader: the string read with its length and UTF-8 checks,
 * and the builders for its failure errors. The inline reads call the builders only when a check
 * fails, so a successful read costs just the comparison. Each error is the field name over a cause
 * that gives the offset and the byte counts.
 */
#include "wire/packet.hpp"

#include <fmt/core.h>

namespace quill::wire {

namespace {

// Suffix for counts in messages: "1 byte" but "0 bytes" and "2 bytes".
const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// UTF-16 code units of UTF-8 text, as the game counts a string's length: one per lead byte,
// two for a four-byte sequence.
std::size_t utf16_units(std::span<const std::uint8_t> utf8) {
    // Counts every byte that is not a continuation byte, plus one more for lead bytes from F0 up.
    // So a two-byte sequence counts 1 and a four-byte sequence counts 2. It runs before the UTF-8
    // check, so invalid bytes are counted too.
    std::size_t units = 0;
    for (std::uint8_t c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

// Offset of the first byte that does not start a UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view text) {
    // Called only after is_valid_utf8 failed, so the result points inside the text. A decode
    // length of 0 marks the first byte that starts no sequence.
    std::size_t at = 0;
    while (at < text.size()) {
        auto seq = platform::decode_utf8(text.substr(at));
        if (seq.length == 0) return at;
        at += seq.length;
    }
    return at;
}

}  // namespace

// Steps: the byte view (which moves the position past the prefix and data), then the length check,
// then UTF-8. Any failure puts the position back at start, before the length prefix. data_at is
// where the text's first byte sits, used in messages.
Result<std::string_view> PacketReader::read_string_view(std::string_view field, std::size_t max_chars) {
    const std::size_t start = pos_;
    auto view = QUILL_TRY(read_byte_view(field));
    const std::size_t data_at = pos_ - view.size();
    // A UTF-16 code unit takes at most three UTF-8 bytes, so longer text is too long uncounted.
    if (max_chars != 0 && view.size() > max_chars && (view.size() > 3 * max_chars || utf16_units(view) > max_chars)) {
        pos_ = start;
        return fail(Error(ErrorKind::TooLarge, std::string(field),
                          Error(ErrorKind::TooLarge, fmt::format("{} bytes at offset {}, more than {} characters",
                                                                 view.size(), data_at, max_chars))));
    }
    // The view aliases the reader's bytes and lives only as long as the buffer the reader was
    // built on.
    const std::string_view text(reinterpret_cast<const char*>(view.data()), view.size());
    if (!platform::is_valid_utf8(text)) {
        pos_ = start;
        return fail(Error(ErrorKind::Malformed, std::string(field),
                          Error(ErrorKind::Malformed,
                                fmt::format("invalid utf-8 at offset {}", data_at + first_invalid_utf8(text)))));
    }
    return text;
}

// take checks before it advances, so pos_ here is where the failed field starts.
Error PacketReader::short_read(std::string_view field, std::size_t n) const {
    return Error(
        ErrorKind::Truncated, std::string(field),
        Error(ErrorKind::Truncated, fmt::format("need {} byte{} at offset {}, {} left", n, plural(n), pos_, left())));
}

// read_varint advances only on success, so pos_ is the first byte of the bad VarInt.
Error PacketReader::bad_varint(std::string_view field, VarIntPrefix::State state) const {
    if (state == VarIntPrefix::State::TooLong) {
        return Error(ErrorKind::Malformed, std::string(field),
                     Error(ErrorKind::Malformed, fmt::format("varint longer than 5 bytes at offset {}", pos_)));
    }
    return Error(ErrorKind::Truncated, std::string(field),
                 Error(ErrorKind::Truncated, fmt::format("varint cut short at offset {}, {} left", pos_, left())));
}

// at is passed in because pos_ is already past the VarInt when this is built. The needed bytes are
// computed in 64 bits, with a minimum of 1 per item: a count of 2^31-1 items of 8 bytes does not
// overflow.
Error PacketReader::bad_count(std::string_view field, std::int32_t n, std::size_t min_item_bytes,
                              std::size_t at) const {
    if (n < 0) {
        return Error(ErrorKind::Malformed, std::string(field),
                     Error(ErrorKind::Malformed, fmt::format("negative count {} at offset {}", n, at)));
    }
    return Error(ErrorKind::Truncated, std::string(field),
                 Error(ErrorKind::Truncated,
                       fmt::format("count {} at offset {} needs at least {} bytes, {} left", n, at,
                                   static_cast<std::uint64_t>(n) * std::max<std::size_t>(min_item_bytes, 1), left())));
}

// A negative length is reported at the prefix's offset. A short one is reported at pos_, which
// lies just past the prefix where the data would begin.
Error PacketReader::bad_length(std::string_view field, std::int32_t n, std::size_t at) const {
    if (n < 0) {
        return Error(ErrorKind::Malformed, std::string(field),
                     Error(ErrorKind::Malformed, fmt::format("negative length {} at offset {}", n, at)));
    }
    return Error(ErrorKind::Truncated, std::string(field),
                 Error(ErrorKind::Truncated, fmt::format("need {} byte{} at offset {}, {} left", n,
                                                         plural(static_cast<std::size_t>(n)), pos_, left())));
}

// Used by expect_end, which reports the unread bytes left after the last field.
Error PacketReader::left_over(std::string_view what) const {
    return Error(ErrorKind::Malformed,
                 fmt::format("{}: {} byte{} left over at offset {}", what, left(), plural(left()), pos_));
}

}  // namespace quill::wire
