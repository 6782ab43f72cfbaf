#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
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

// A cursor over one packet body it does not own. Every read either yields a value and moves
// past it, or yields nothing and leaves the position where it was.
class PacketReader {
public:
    PacketReader() = default;
    explicit PacketReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::uint8_t> read_u8() {
        if (left() < 1) return std::nullopt;
        return bytes_[pos_++];
    }
    std::optional<bool> read_bool() {
        auto b = read_u8();
        if (!b) return std::nullopt;
        return *b != 0;
    }
    std::optional<std::uint16_t> read_u16() {
        if (left() < 2) return std::nullopt;
        auto v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<std::int16_t> read_i16() {
        auto v = read_u16();
        if (!v) return std::nullopt;
        return static_cast<std::int16_t>(*v);
    }
    std::optional<std::int32_t> read_i32() {
        auto v = read_be<std::uint32_t>();
        if (!v) return std::nullopt;
        return static_cast<std::int32_t>(*v);
    }
    std::optional<std::int64_t> read_i64() {
        auto v = read_be<std::uint64_t>();
        if (!v) return std::nullopt;
        return static_cast<std::int64_t>(*v);
    }
    std::optional<std::uint64_t> read_u64() { return read_be<std::uint64_t>(); }
    std::optional<float> read_f32() {
        auto v = read_be<std::uint32_t>();
        if (!v) return std::nullopt;
        float f;
        std::memcpy(&f, &*v, 4);
        return f;
    }
    std::optional<double> read_f64() {
        auto v = read_be<std::uint64_t>();
        if (!v) return std::nullopt;
        double d;
        std::memcpy(&d, &*v, 8);
        return d;
    }

    std::optional<std::int32_t> read_varint() {
        auto v = decode_varint_prefix(bytes_.subspan(pos_));
        if (v.state != VarIntPrefix::State::Complete) return std::nullopt;
        pos_ += static_cast<std::size_t>(v.length);
        return v.value;
    }

    // VarInt length then that many bytes; the view points into the reader's bytes.
    std::optional<std::span<const std::uint8_t>> read_byte_view() {
        std::size_t start = pos_;
        auto n = read_varint();
        if (!n || *n < 0 || static_cast<std::size_t>(*n) > left()) {
            pos_ = start;
            return std::nullopt;
        }
        auto view = bytes_.subspan(pos_, static_cast<std::size_t>(*n));
        pos_ += view.size();
        return view;
    }
    std::optional<Bytes> read_byte_array() {
        auto view = read_byte_view();
        if (!view) return std::nullopt;
        return Bytes(view->begin(), view->end());
    }
    std::optional<std::string> read_string() {
        std::size_t start = pos_;
        auto view = read_byte_view();
        if (!view) return std::nullopt;
        if (!platform::is_valid_utf8(*view)) {
            pos_ = start;
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(view->data()), view->size());
    }
    std::optional<Uuid> read_uuid() {
        if (left() < 16) return std::nullopt;
        Uuid u;
        std::memcpy(u.bytes.data(), bytes_.data() + pos_, 16);
        pos_ += 16;
        return u;
    }
    std::optional<Position> read_position() {
        auto v = read_i64();
        if (!v) return std::nullopt;
        return decode_position(*v);
    }
    // Takes exactly n raw bytes.
    std::optional<std::span<const std::uint8_t>> read_bytes(std::size_t n) {
        if (n > left()) return std::nullopt;
        auto view = bytes_.subspan(pos_, n);
        pos_ += n;
        return view;
    }
    bool skip(std::size_t n) {
        if (n > left()) return false;
        pos_ += n;
        return true;
    }

    std::span<const std::uint8_t> remaining() const { return bytes_.subspan(pos_); }
    std::size_t left() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }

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
    template <class T>
    std::optional<T> read_be() {
        if (left() < sizeof(T)) return std::nullopt;
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | bytes_[pos_ + i]);
        pos_ += sizeof(T);
        return v;
    }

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
