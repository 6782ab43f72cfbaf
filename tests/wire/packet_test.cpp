#include <gtest/gtest.h>

#include "wire/packet.hpp"

namespace quill::wire {
namespace {

TEST(VarInt, EncodingTable) {
    struct Case {
        std::int32_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {255, {0xFF, 0x01}},
        {767, {0xFF, 0x05}},
        {25565, {0xDD, 0xC7, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2147483647, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {-2147483647 - 1, {0x80, 0x80, 0x80, 0x80, 0x08}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        PacketBuf buf;
        buf.write_varint(c.value);
        EXPECT_EQ(buf.bytes(), c.bytes);
        EXPECT_EQ(varint_len(c.value), static_cast<int>(c.bytes.size()));
        PacketReader r(c.bytes);
        EXPECT_EQ(r.read_varint("value"), c.value);
        EXPECT_TRUE(r.remaining().empty());
    }
}

// The outcome of a read without its value.
template <class T>
Status drop(const Result<T>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// A failed read names the field, says where and how many bytes were left, carries a kind, and
// leaves the position where it was.
struct FailureCase {
    const char* name;
    Bytes bytes;
    const char* cause;
    ErrorKind kind;
};

void expect_failure(const FailureCase& c, const Error& error, std::size_t position) {
    EXPECT_EQ(error.message(), "field");
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->message(), c.cause);
    EXPECT_EQ(error.kind(), c.kind) << to_string(error.kind());
    EXPECT_EQ(position, 0u);
}

TEST(VarInt, ReadingOddForms) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::int32_t want;
    };
    const Case cases[] = {
        {"fifth byte upper bits dropped", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -1},
        {"overlong zero", {0x80, 0x00}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        EXPECT_EQ(r.read_varint("value"), c.want);
    }
    const FailureCase failures[] = {
        {"fifth byte continues",
         {0x80, 0x80, 0x80, 0x80, 0x80},
         "varint longer than 5 bytes at offset 0",
         ErrorKind::Malformed},
        {"truncated", {0x80}, "varint cut short at offset 0, 1 left", ErrorKind::Truncated},
        {"empty", {}, "varint cut short at offset 0, 0 left", ErrorKind::Truncated},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        auto v = r.read_varint("field");
        ASSERT_FALSE(v);
        expect_failure(c, v.error(), r.position());
    }
}

TEST(PacketReader, EmptyReaderFailsEveryRead) {
    PacketReader r;
    EXPECT_FALSE(r.read_u8("f"));
    EXPECT_FALSE(r.read_bool("f"));
    EXPECT_FALSE(r.read_i32("f"));
    EXPECT_FALSE(r.read_i64("f"));
    EXPECT_FALSE(r.read_string("f"));
    EXPECT_FALSE(r.read_byte_array("f"));
    EXPECT_FALSE(r.read_uuid("f"));
    EXPECT_FALSE(r.read_position("f"));
    EXPECT_TRUE(r.skip(0, "f"));
    EXPECT_TRUE(r.expect_end("p"));
    Bytes two = {0x02};
    EXPECT_EQ(PacketReader(two).read_bool("f"), true);
}

TEST(PacketReader, FailuresNameTheFieldTheOffsetAndTheBytesLeft) {
    // Each case reads its field after a two-byte prefix the reader has already passed, so the
    // offsets in the causes are offsets in the whole body.
    using Read = Status (*)(PacketReader&);
    const struct {
        FailureCase c;
        Read read;
    } cases[] = {
        {{"i32 cut short", {0xAA, 0xBB, 1, 2, 3}, "need 4 bytes at offset 2, 3 left", ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return drop(r.read_i32("field")); }},
        {{"u16 with nothing left", {0xAA, 0xBB}, "need 2 bytes at offset 2, 0 left", ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return drop(r.read_u16("field")); }},
        {{"one byte", {0xAA, 0xBB}, "need 1 byte at offset 2, 0 left", ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return drop(r.read_u8("field")); }},
        {{"uuid", {0xAA, 0xBB, 1, 2}, "need 16 bytes at offset 2, 2 left", ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return drop(r.read_uuid("field")); }},
        {{"string short by one",
          {0xAA, 0xBB, 0x03, 0x61, 0x62},
          "need 3 bytes at offset 3, 2 left",
          ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return drop(r.read_string("field")); }},
        {{"string not utf-8", {0xAA, 0xBB, 0x03, 0x61, 0xC3, 0x28}, "invalid utf-8 at offset 4", ErrorKind::Malformed},
         [](PacketReader& r) -> Status { return drop(r.read_string("field")); }},
        {{"string surrogate", {0xAA, 0xBB, 0x03, 0xED, 0xA0, 0x80}, "invalid utf-8 at offset 3", ErrorKind::Malformed},
         [](PacketReader& r) -> Status { return drop(r.read_string("field")); }},
        {{"string negative length",
          {0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x61},
          "negative length -1 at offset 2",
          ErrorKind::Malformed},
         [](PacketReader& r) -> Status { return drop(r.read_string("field")); }},
        {{"string over its bound",
          {0xAA, 0xBB, 0x04, 'a', 'b', 'c', 'd'},
          "4 bytes at offset 3, more than 3 characters",
          ErrorKind::TooLarge},
         [](PacketReader& r) -> Status { return drop(r.read_string("field", 3)); }},
        {{"byte array cut", {0xAA, 0xBB, 0x05, 1}, "need 5 bytes at offset 3, 1 left", ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return drop(r.read_byte_array("field")); }},
        {{"count the bytes cannot meet",
          {0xAA, 0xBB, 0x03, 1, 2, 3, 4, 5},
          "count 3 at offset 2 needs at least 6 bytes, 5 left",
          ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return drop(r.read_count("field", 2)); }},
        {{"negative count",
          {0xAA, 0xBB, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F},
          "negative count -2 at offset 2",
          ErrorKind::Malformed},
         [](PacketReader& r) -> Status { return drop(r.read_count("field")); }},
        {{"skip past the end", {0xAA, 0xBB, 1}, "need 2 bytes at offset 2, 1 left", ErrorKind::Truncated},
         [](PacketReader& r) -> Status { return r.skip(2, "field"); }},
    };
    for (const auto& [c, read] : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        ASSERT_TRUE(r.skip(2, "prefix"));
        auto result = read(r);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "field");
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_EQ(result.error().cause()->message(), c.cause);
        EXPECT_EQ(result.error().kind(), c.kind) << to_string(result.error().kind());
        EXPECT_EQ(r.position(), 2u);  // a failed read does not move
    }
}

TEST(PacketReader, StringsAndByteArrays) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string want;
    };
    const Case cases[] = {
        {"empty", {0x00}, std::string()},
        {"two-byte letter", {0x02, 0xC3, 0xA9}, std::string("\xC3\xA9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        EXPECT_EQ(r.read_string("text"), c.want);
    }
    // The bound counts UTF-16 code units: é is one, an emoji (four bytes) two.
    Bytes letters = {0x04, 0xC3, 0xA9, 0xC3, 0xA9};
    EXPECT_EQ(PacketReader(letters).read_string("text", 2), std::string("\xC3\xA9\xC3\xA9"));
    Bytes emoji = {0x04, 0xF0, 0x9F, 0x98, 0x80};
    EXPECT_EQ(PacketReader(emoji).read_string("text", 2), std::string("\xF0\x9F\x98\x80"));
    EXPECT_TRUE(PacketReader(emoji).read_string("text", 1).error().is(ErrorKind::TooLarge));

    Bytes arr = {0x02, 0xC3, 0x28, 0x09};
    PacketReader r(arr);
    EXPECT_EQ(r.read_byte_array("data"), (Bytes{0xC3, 0x28}));  // no UTF-8 rule for byte arrays
    EXPECT_EQ(r.read_u8("next"), 0x09);
}

TEST(PacketReader, ExpectEndNamesWhatWasLeftOver) {
    Bytes body = {0, 0, 0, 0, 0, 0, 0, 1, 0xAA};
    PacketReader r(body);
    ASSERT_TRUE(r.read_i64("keep alive id"));
    auto end = r.expect_end("play keep alive packet 0x26");
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "play keep alive packet 0x26: 1 byte left over at offset 8");
    EXPECT_TRUE(end.error().is(ErrorKind::Malformed));
}

TEST(PacketReader, Positions) {
    struct Case {
        Bytes bytes;
        Position want;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x30, 0x02}, {1, 2, 3}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {-1, -1, -1}},
        {{0x00, 0x00, 0x19, 0x3F, 0xFF, 0xF3, 0x80, 0x40}, {100, 64, -200}},
        {{0x80, 0x00, 0x00, 0x1F, 0xFF, 0xFF, 0xF8, 0x00}, {-33554432, -2048, 33554431}},
    };
    for (const auto& c : cases) {
        PacketReader r(c.bytes);
        EXPECT_EQ(r.read_position("position"), c.want);
        PacketBuf buf;
        buf.write_position(c.want);
        EXPECT_EQ(buf.bytes(), c.bytes);
    }
}

TEST(PacketBuf, UuidAndFixedWidthLayout) {
    auto uuid = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
    ASSERT_TRUE(uuid);
    PacketBuf buf;
    buf.write_uuid(*uuid);
    buf.write_u16(25565);
    buf.write_string("ab");
    EXPECT_EQ(buf.bytes(), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                  0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x63, 0xDD, 0x02, 0x61, 0x62}));
    PacketReader r(buf.bytes());
    EXPECT_EQ(r.read_uuid("uuid"), *uuid);
    Bytes i64 = {0x80, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(PacketReader(i64).read_i64("value"), INT64_MIN + 1);
}

}  // namespace
}  // namespace quill::wire
