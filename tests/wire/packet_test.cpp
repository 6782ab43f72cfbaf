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
        EXPECT_EQ(r.read_varint(), c.value);
        EXPECT_TRUE(r.remaining().empty());
    }
}

TEST(VarInt, ReadingOddForms) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::int32_t> want;
    };
    const Case cases[] = {
        {"fifth byte upper bits dropped", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -1},
        {"fifth byte continues", {0x80, 0x80, 0x80, 0x80, 0x80}, std::nullopt},
        {"truncated", {0x80}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"overlong zero", {0x80, 0x00}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        EXPECT_EQ(r.read_varint(), c.want);
        if (!c.want) {
            EXPECT_EQ(r.remaining().size(), c.bytes.size());
        }
    }
}

TEST(PacketReader, EmptyReaderYieldsNothing) {
    PacketReader r;
    EXPECT_FALSE(r.read_u8());
    EXPECT_FALSE(r.read_bool());
    EXPECT_FALSE(r.read_i32());
    EXPECT_FALSE(r.read_i64());
    EXPECT_FALSE(r.read_string());
    EXPECT_FALSE(r.read_byte_array());
    EXPECT_FALSE(r.read_uuid());
    EXPECT_FALSE(r.read_position());
    Bytes two = {0x02};
    EXPECT_EQ(PacketReader(two).read_bool(), true);
}

TEST(PacketReader, StringsAndByteArrays) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"short by one", {0x03, 0x61, 0x62}, std::nullopt},
        {"invalid utf-8", {0x02, 0xC3, 0x28}, std::nullopt},
        {"empty", {0x00}, std::string()},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x61}, std::nullopt},
        {"surrogate", {0x03, 0xED, 0xA0, 0x80}, std::nullopt},
        {"two-byte letter", {0x02, 0xC3, 0xA9}, std::string("\xC3\xA9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        EXPECT_EQ(r.read_string(), c.want);
        if (!c.want) {
            EXPECT_EQ(r.position(), 0u);
        }
    }
    Bytes arr = {0x02, 0xC3, 0x28, 0x09};
    PacketReader r(arr);
    EXPECT_EQ(r.read_byte_array(), (Bytes{0xC3, 0x28}));  // no UTF-8 rule for byte arrays
    EXPECT_EQ(r.read_u8(), 0x09);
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
        EXPECT_EQ(r.read_position(), c.want);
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
    EXPECT_EQ(buf.bytes(), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                  0xEE, 0xFF, 0x63, 0xDD, 0x02, 0x61, 0x62}));
    PacketReader r(buf.bytes());
    EXPECT_EQ(r.read_uuid(), *uuid);
    Bytes i64 = {0x80, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(PacketReader(i64).read_i64(), INT64_MIN + 1);
}

}  // namespace
}  // namespace quill::wire
