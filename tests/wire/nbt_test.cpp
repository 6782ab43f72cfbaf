#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/nbt.hpp"

namespace quill::wire {
namespace {

struct NbtCase {
    const char* name;
    std::uint8_t tag;
    Bytes bytes;
    std::optional<std::size_t> consumed;  // set when the skip succeeds
    std::string error = {};
};

TEST(SkipNbt, FixtureTable) {
    const NbtCase cases[] = {
        {"end consumes nothing", 0, {0xAA}, 0},
        {"byte", 1, {0x05, 0xAA}, 1},
        {"short", 2, {0, 1, 0xAA}, 2},
        {"int", 3, {0, 0, 0, 1}, 4},
        {"long", 4, {0, 0, 0, 0, 0, 0, 0, 1, 0xAA}, 8},
        {"float", 5, {0x3F, 0x80, 0, 0}, 4},
        {"double", 6, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 8},
        {"short byte", 1, {}, std::nullopt, "nbt byte"},
        {"short short", 2, {0}, std::nullopt, "nbt short"},
        {"short int", 3, {0, 0, 0}, std::nullopt, "nbt int"},
        {"short long", 4, {0, 0, 0, 0, 0, 0, 0}, std::nullopt, "nbt long"},
        {"short float", 5, {0}, std::nullopt, "nbt float"},
        {"short double", 6, {0, 0, 0, 0}, std::nullopt, "nbt double"},

        {"byte array", 7, {0, 0, 0, 3, 1, 2, 3, 0xAA}, 7},
        {"byte array count cut", 7, {0, 0, 0}, std::nullopt, "nbt ba len"},
        {"byte array short", 7, {0, 0, 0, 3, 1, 2}, std::nullopt, "nbt ba"},
        {"byte array count -1", 7, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, std::nullopt, "nbt ba"},

        {"string skipped undecoded", 8, {0, 2, 0xC0, 0x80, 0xAA}, 4},
        {"string length cut", 8, {0}, std::nullopt, "nbt str len"},
        {"string short", 8, {0, 3, 'a', 'b'}, std::nullopt, "nbt str"},

        {"empty list of unknown type", 9, {99, 0, 0, 0, 0, 0xAA}, 5},
        {"list of unknown type", 9, {99, 0, 0, 0, 1, 0}, std::nullopt, "unknown NBT tag 99"},
        {"list of three ends", 9, {0, 0, 0, 0, 3}, 5},
        {"list of two shorts", 9, {2, 0, 0, 0, 2, 0, 1, 0, 2, 0xAA}, 9},
        {"list of shorts cut", 9, {2, 0, 0, 0, 2, 0, 1, 0}, std::nullopt, "nbt short"},
        {"list of ends, count max", 9, {0, 0x7F, 0xFF, 0xFF, 0xFF}, 5},
        {"list of bytes, count max", 9, {1, 0x7F, 0xFF, 0xFF, 0xFF, 1}, std::nullopt, "nbt byte"},
        {"list of strings", 9, {8, 0, 0, 0, 2, 0, 1, 'a', 0, 0}, 10},
        {"list without type", 9, {}, std::nullopt, "nbt list tag"},
        {"list count cut", 9, {1, 0, 0}, std::nullopt, "nbt list len"},
        {"list negative count", 9, {0, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, "nbt list len"},

        {"empty compound", 10, {0, 0xAA}, 1},
        {"compound with int", 10, {3, 0, 1, 'x', 0, 0, 0, 7, 0, 0xAA}, 9},
        {"nested compound", 10, {10, 0, 1, 'c', 1, 0, 1, 'b', 9, 0, 0}, 11},
        {"compound ends early", 10, {1, 0, 1, 'b', 9}, std::nullopt, "nbt comp tag"},
        {"compound empty input", 10, {}, std::nullopt, "nbt comp tag"},
        {"compound name length cut", 10, {1, 0}, std::nullopt, "nbt name len"},
        {"compound name short", 10, {1, 0, 3, 'a'}, std::nullopt, "nbt name"},
        {"compound name modified utf-8", 10, {1, 0, 2, 0xC0, 0x80, 1, 0}, std::nullopt, "nbt name utf8"},
        {"compound unknown entry after name", 10, {13, 0, 1, 'q', 0}, std::nullopt, "unknown NBT tag 13"},
        {"short int inside list inside compound", 10, {9, 0, 1, 'l', 3, 0, 0, 0, 1, 0, 0}, std::nullopt, "nbt int"},

        {"int array", 11, {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0xAA}, 12},
        {"empty int array", 11, {0, 0, 0, 0}, 4},
        {"int array count cut", 11, {0, 0}, std::nullopt, "nbt ia len"},
        {"int array 7 of 8 bytes", 11, {0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7}, std::nullopt, "nbt ia"},
        {"int array negative", 11, {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}, std::nullopt, "nbt ia"},
        {"long array", 12, {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, 12},
        {"long array count cut", 12, {0}, std::nullopt, "nbt la len"},
        {"long array short", 12, {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7}, std::nullopt, "nbt la"},
        {"long array count max", 12, {0x7F, 0xFF, 0xFF, 0xFF, 0}, std::nullopt, "nbt la"},

        {"type 13", 13, {0, 0}, std::nullopt, "unknown NBT tag 13"},
        {"type 255", 255, {}, std::nullopt, "unknown NBT tag 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes);
        auto s = skip_nbt(r, c.tag);
        if (c.consumed) {
            ASSERT_TRUE(s.has_value()) << s.error().message();
            EXPECT_EQ(r.position(), *c.consumed);
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message(), c.error);
        }
    }
}

TEST(SkipNbt, NameUtf8ErrorCarriesTheDecoderCause) {
    const Bytes bytes = {1, 0, 2, 0xC0, 0x80, 1, 0};
    PacketReader r(bytes);
    auto s = skip_nbt(r, 10);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "nbt name utf8");
    ASSERT_NE(s.error().cause(), nullptr);
}

TEST(SkipNbt, FailureSaysWhereTheDataRanOut) {
    // {abcde: 7, ab: "..."} cut one byte into the string's length.
    const Bytes bytes = {3, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 7, 8, 0, 2, 'a', 'b', 0};
    PacketReader r(bytes);
    auto s = skip_nbt(r, 10);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "nbt str len");
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(s.error().cause()->message(), "need 2 bytes at offset 17, 1 left");
    EXPECT_TRUE(s.error().is(ErrorKind::Truncated));
}

// Compounds nested `levels` deep, each holding the next under the name "a".
Bytes nested_compounds(int levels) {
    Bytes b;
    for (int i = 1; i < levels; ++i) b.insert(b.end(), {10, 0, 1, 'a'});
    b.insert(b.end(), static_cast<std::size_t>(levels), 0);
    return b;
}

// Lists nested `levels` deep, each holding one list, the innermost empty.
Bytes nested_lists(int levels) {
    Bytes b;
    for (int i = 1; i < levels; ++i) b.insert(b.end(), {9, 0, 0, 0, 1});
    b.insert(b.end(), {0, 0, 0, 0, 0});
    return b;
}

TEST(SkipNbt, DepthIsBounded) {
    for (int levels : {MAX_NBT_DEPTH, MAX_NBT_DEPTH + 1, 100000}) {
        SCOPED_TRACE(levels);
        for (auto [tag, bytes] : {std::pair{std::uint8_t{10}, nested_compounds(levels)},
                                  std::pair{std::uint8_t{9}, nested_lists(levels)}}) {
            PacketReader r(bytes);
            auto s = skip_nbt(r, tag);
            if (levels <= MAX_NBT_DEPTH) {
                ASSERT_TRUE(s.has_value()) << s.error().message();
                EXPECT_EQ(r.left(), 0u);
            } else {
                ASSERT_FALSE(s.has_value());
                EXPECT_EQ(s.error().message(), "nbt too deep");
            }
        }
    }
}

}  // namespace
}  // namespace quill::wire
