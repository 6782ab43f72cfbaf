#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.hpp"

namespace quill::protocol::test {

using Bytes = std::vector<std::uint8_t>;

// Concatenates byte pieces written out by hand: raw bytes and length-prefixed strings.
struct Piece {
    Piece(std::initializer_list<std::uint8_t> raw) : bytes(raw) {}
    Piece(const Bytes& raw) : bytes(raw) {}
    // A protocol string: one length byte (texts here are shorter than 128 bytes) and the text.
    Piece(const char* text) {
        std::string_view t(text);
        bytes.push_back(static_cast<std::uint8_t>(t.size()));
        for (char c : t) bytes.push_back(static_cast<std::uint8_t>(c));
    }
    Bytes bytes;
};

inline Bytes cat(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const auto& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

// A packet's published layout: decoding the bytes gives the value, encoding the value gives the
// bytes.
template <PacketType T>
void expect_layout(const T& value, const Bytes& bytes) {
    auto decoded = decode_body<T>(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(*decoded == value);
    EXPECT_EQ(encode(value).bytes(), bytes);
}

// Decoding fails with exactly `message`.
template <PacketType T>
void expect_decode_error(const Bytes& bytes, std::string_view message) {
    auto decoded = decode_body<T>(bytes);
    ASSERT_FALSE(decoded) << "decoded where " << message << " was expected";
    EXPECT_EQ(decoded.error().message(), message);
}

}  // namespace quill::protocol::test
