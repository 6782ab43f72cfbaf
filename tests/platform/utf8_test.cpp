/*
 * Pins down strict UTF-8: is_valid_utf8 accepts only shortest-form sequences of scalar values up
 * to U+10FFFF. Surrogates, overlong forms, truncated sequences, stray continuation bytes and bytes
 * such as 0xFF fail, while embedded NUL and the empty string pass. decode_utf8 reads one sequence
 * from the front of its input and returns its code point and byte length, ignoring what follows.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/utf8.hpp"

namespace quill::platform {
namespace {

TEST(Utf8, StrictValidation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "hello", true},
        {"empty", "", true},
        {"two-byte", "\xC3\xA9", true},
        {"three-byte CJK", "\xE6\x96\xB9\xE5\x9D\x97", true},
        {"four-byte max", "\xF4\x8F\xBF\xBF", true},
        {"embedded NUL", std::string("a\0b", 3), true},
        {"lone continuation", "\x80", false},
        {"truncated at end", "\xE6\x96", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"bad continuation", "\xC3\x28", false},
        {"0xFF", "\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(Utf8, DecodesOneSequenceAtTheFront) {
    struct Case {
        const char* name;
        std::string bytes;
        char32_t code_point;
        std::size_t length;  // 0: not a sequence
    };
    // The D7FF, E000 and 10FFFF cases sit just inside the accepted ranges, next to the refused
    // surrogate and above-range cases.
    const Case cases[] = {
        {"ascii", "Ab", U'A', 1},
        {"two-byte, rest ignored", "\xC3\xA9x", 0xE9, 2},
        {"three-byte", "\xE6\x96\xB9", 0x65B9, 3},
        {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
        {"first after surrogates", "\xEE\x80\x80", 0xE000, 3},
        {"four-byte max", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"high surrogate", "\xED\xA0\x80", 0, 0},
        {"low surrogate", "\xED\xBF\xBF", 0, 0},
        {"overlong", "\xC1\xBF", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"truncated", "\xF0\x9F\x98", 0, 0},
        {"lone continuation", "\x80", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8Sequence seq = decode_utf8(c.bytes);
        EXPECT_EQ(seq.length, c.length);
        // A length of 0 marks failure, and then the code point is not compared, so nothing is
        // required of it.
        if (c.length != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(seq.code_point), static_cast<std::uint32_t>(c.code_point));
        }
    }
}

}  // namespace
}  // namespace quill::platform
