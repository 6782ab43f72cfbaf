#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace quill::wire {

using platform::Uuid;
using Bytes = std::vector<std::uint8_t>;

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// Number of bytes the VarInt form of `value` takes (1 to 5).
constexpr int varint_len(std::int32_t value) {
    auto u = static_cast<std::uint32_t>(value);
    int n = 1;
    while (u >= 0x80) {
        u >>= 7;
        ++n;
    }
    return n;
}

// Writes the VarInt form of `value` at `out` (room for 5 bytes) and returns the length.
inline int encode_varint(std::int32_t value, std::uint8_t* out) {
    auto u = static_cast<std::uint32_t>(value);
    int n = 0;
    while (u >= 0x80) {
        out[n++] = static_cast<std::uint8_t>((u & 0x7F) | 0x80);
        u >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(u);
    return n;
}

// A VarInt at the start of a byte stream: whole (its value and length), cut short (more bytes
// are needed), or too long (five bytes did not end it).
struct VarIntPrefix {
    enum class State { Complete, Incomplete, TooLong };
    State state = State::Incomplete;
    std::int32_t value = 0;
    int length = 0;
};

constexpr VarIntPrefix decode_varint_prefix(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size()) return {VarIntPrefix::State::Incomplete, 0, 0};
        std::uint8_t b = bytes[static_cast<std::size_t>(i)];
        if (i < 4) {
            value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) return {VarIntPrefix::State::Complete, static_cast<std::int32_t>(value), i + 1};
        } else {
            // Only the low four bits of the fifth byte fit in 32 bits; the rest are dropped.
            if (b >= 0x80) return {VarIntPrefix::State::TooLong, 0, 0};
            value |= static_cast<std::uint32_t>(b) << 28;
        }
    }
    return {VarIntPrefix::State::Complete, static_cast<std::int32_t>(value), 5};
}

// A cursor over one packet body it does not own. Every read takes the name of the field it reads
// and either yields the value and moves past it, or fails and leaves the position where it was.
// A failure is the field's name over a cause that says where: "need 2 bytes at offset 17, 1 left"
// (kind Truncated), or a VarInt, length or text that does not follow its form (kind Malformed).
class PacketReader {
public:
    PacketReader() = default;
    explicit PacketReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Result<std::uint8_t> read_u8(std::string_view field) {
        auto b = QUILL_TRY(take(1, field));
        return b[0];
    }
    Result<std::int8_t> read_i8(std::string_view field) {
        auto b = QUILL_TRY(take(1, field));
        return static_cast<std::int8_t>(b[0]);
    }
    // Any byte but zero is true.
    Result<bool> read_bool(std::string_view field) {
        auto b = QUILL_TRY(take(1, field));
        return b[0] != 0;
    }
    Result<std::uint16_t> read_u16(std::string_view field) { return read_be<std::uint16_t>(field); }
    Result<std::int16_t> read_i16(std::string_view field) {
        auto v = QUILL_TRY(read_be<std::uint16_t>(field));
        return static_cast<std::int16_t>(v);
    }
    Result<std::int32_t> read_i32(std::string_view field) {
        auto v = QUILL_TRY(read_be<std::uint32_t>(field));
        return static_cast<std::int32_t>(v);
    }
    Result<std::int64_t> read_i64(std::string_view field) {
        auto v = QUILL_TRY(read_be<std::uint64_t>(field));
        return static_cast<std::int64_t>(v);
    }
    Result<std::uint64_t> read_u64(std::string_view field) { return read_be<std::uint64_t>(field); }
    Result<float> read_f32(std::string_view field) {
        auto v = QUILL_TRY(read_be<std::uint32_t>(field));
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    Result<double> read_f64(std::string_view field) {
        auto v = QUILL_TRY(read_be<std::uint64_t>(field));
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }

    Result<std::int32_t> read_varint(std::string_view field) {
        auto v = decode_varint_prefix(remaining());
        if (v.state != VarIntPrefix::State::Complete) [[unlikely]] {
            return std::unexpected(bad_varint(field, v.state));
        }
        pos_ += static_cast<std::size_t>(v.length);
        return v.value;
    }

    // A VarInt count of items that each take at least `min_item_bytes` bytes: a negative count,
    // or one the bytes left cannot meet, fails before anything is sized by it.
    Result<std::size_t> read_count(std::string_view field, std::size_t min_item_bytes = 1) {
        const std::size_t start = pos_;
        auto n = QUILL_TRY(read_varint(field));
        if (n < 0 || static_cast<std::size_t>(n) > left() / std::max<std::size_t>(min_item_bytes, 1)) [[unlikely]] {
            auto error = bad_count(field, n, min_item_bytes, start);
            pos_ = start;
            return std::unexpected(std::move(error));
        }
        return static_cast<std::size_t>(n);
    }

    // VarInt length then that many bytes; the view points into the reader's bytes.
    Result<std::span<const std::uint8_t>> read_byte_view(std::string_view field) {
        const std::size_t start = pos_;
        auto n = QUILL_TRY(read_varint(field));
        if (n < 0 || static_cast<std::size_t>(n) > left()) [[unlikely]] {
            auto error = bad_length(field, n, start);
            pos_ = start;
            return std::unexpected(std::move(error));
        }
        auto view = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += view.size();
        return view;
    }
    Result<Bytes> read_byte_array(std::string_view field) {
        auto view = QUILL_TRY(read_byte_view(field));
        return Bytes(view.begin(), view.end());
    }
    // A UTF-8 string. With `max_chars`, one longer than that many UTF-16 code units (the game's
    // measure of text) fails with kind TooLarge before it is copied.
    Result<std::string> read_string(std::string_view field, std::size_t max_chars = 0) {
        auto text = QUILL_TRY(read_string_view(field, max_chars));
        return std::string(text);
    }
    // The same, as a view into the reader's bytes.
    Result<std::string_view> read_string_view(std::string_view field, std::size_t max_chars = 0);

    Result<Uuid> read_uuid(std::string_view field) {
        auto b = QUILL_TRY(take(16, field));
        Uuid u;
        std::memcpy(u.bytes.data(), b.data(), 16);
        return u;
    }
    Result<Position> read_position(std::string_view field) {
        auto v = QUILL_TRY(read_i64(field));
        return decode_position(v);
    }
    // Takes exactly n raw bytes.
    Result<std::span<const std::uint8_t>> read_bytes(std::size_t n, std::string_view field) { return take(n, field); }
    Status skip(std::size_t n, std::string_view field) {
        QUILL_TRY(take(n, field));
        return {};
    }

    std::span<const std::uint8_t> remaining() const { return bytes_.subspan(pos_); }
    std::size_t left() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }
    std::size_t position() const { return pos_; }

    // Fails when bytes are left after the last field: "{what}: 3 bytes left over at offset 9".
    Status expect_end(std::string_view what) const {
        if (!at_end()) [[unlikely]]
            return std::unexpected(left_over(what));
        return {};
    }

    static Position decode_position(std::int64_t word) {
        // Shift the field to the top on unsigned bits, then back arithmetically to sign-extend it.
        auto u = static_cast<std::uint64_t>(word);
        Position p;
        p.x = static_cast<std::int32_t>(word >> 38);
        p.z = static_cast<std::int32_t>(static_cast<std::int64_t>(u << 26) >> 38);
        p.y = static_cast<std::int32_t>(static_cast<std::int64_t>(u << 52) >> 52);
        return p;
    }

private:
    // The one bounds check: n is compared with what is left, never added to the position.
    Result<std::span<const std::uint8_t>> take(std::size_t n, std::string_view field) {
        if (n > left()) [[unlikely]]
            return std::unexpected(short_read(field, n));
        auto view = bytes_.subspan(pos_, n);
        pos_ += n;
        return view;
    }

    template <class T>
    Result<T> read_be(std::string_view field) {
        auto b = QUILL_TRY(take(sizeof(T), field));
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | b[i]);
        return v;
    }

    // The failures, built out of line: reads that succeed pay only for the comparison.
    Error short_read(std::string_view field, std::size_t n) const;
    Error bad_varint(std::string_view field, VarIntPrefix::State state) const;
    Error bad_count(std::string_view field, std::int32_t n, std::size_t min_item_bytes, std::size_t at) const;
    Error bad_length(std::string_view field, std::int32_t n, std::size_t at) const;
    Error left_over(std::string_view what) const;

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// A growable packet body; writes append and cannot fail.
class PacketBuf {
public:
    void write_u8(std::uint8_t v) { bytes_.push_back(v); }
    void write_bool(bool v) { bytes_.push_back(v ? 1 : 0); }
    void write_u16(std::uint16_t v) { write_be(v); }
    void write_i32(std::int32_t v) { write_be(static_cast<std::uint32_t>(v)); }
    void write_i64(std::int64_t v) { write_be(static_cast<std::uint64_t>(v)); }
    void write_f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        write_be(bits);
    }
    void write_f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        write_be(bits);
    }
    void write_varint(std::int32_t v) {
        std::uint8_t tmp[5];
        int n = encode_varint(v, tmp);
        bytes_.insert(bytes_.end(), tmp, tmp + n);
    }
    void write_bytes(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void write_byte_array(std::span<const std::uint8_t> data) {
        write_varint(static_cast<std::int32_t>(data.size()));
        write_bytes(data);
    }
    void write_string(std::string_view text) {
        write_varint(static_cast<std::int32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    void write_uuid(const Uuid& u) { bytes_.insert(bytes_.end(), u.bytes.begin(), u.bytes.end()); }
    void write_position(const Position& p) {
        auto word = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.x) & 0x3FFFFFF) << 38) |
                    (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.z) & 0x3FFFFFF) << 12) |
                    (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.y) & 0xFFF));
        write_be(word);
    }

    const Bytes& bytes() const { return bytes_; }
    Bytes take() { return std::move(bytes_); }
    std::size_t size() const { return bytes_.size(); }

private:
    template <class T>
    void write_be(T v) {
        for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }

    Bytes bytes_;
};

}  // namespace quill::wire
