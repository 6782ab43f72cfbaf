/*
 * Checks how text is made harmless before it is printed: safe_line turns C0 controls, DEL, C1 and
 * bidirectional formatting code points and ill-formed UTF-8 into visible escapes and a tab into
 * one space. Other text, backslashes included, passes unchanged. Each table case also ties the
 * copy-free is_safe_lines to safe_lines, and the last test shows safe_lines keeping line feeds.
 */
#include <gtest/gtest.h>

#include "platform/safe_text.hpp"

namespace quill::platform {
namespace {

TEST(SafeText, ControlsBecomeVisibleEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain ascii", "A Minecraft Server", "A Minecraft Server"},
        {"CSI clear screen", "\x1b[2Jhi", "\\x1b[2Jhi"},
        {"OSC title ended by BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"OSC 52 ended by ST", "\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
        {"carriage return overwrites", "ok\rError: fake", "ok\\x0dError: fake"},
        {"backspace", "abc\b\b", "abc\\x08\\x08"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"line break", "one\ntwo", "one\\x0atwo"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"tab is a space", "a\tb", "a b"},
        {"C1 CSI in UTF-8",
         "\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"no-break space kept",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"right-to-left override",
         "abc\xe2\x80\xae"
         "cba",
         "abc\\u202ecba"},
        {"left-to-right embedding", "\xe2\x80\xaa", "\\u202a"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069"},
        {"CJK kept", "服务器列表", "服务器列表"},
        {"emoji kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"lone C1 byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"truncated sequence", "\xe6\x9c", "\\xe6\\x9c"},
        {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"backslash kept", "C:\\x", "C:\\x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_line(c.in), c.want);
        // The no-copy check must agree with the copy on every case.
        EXPECT_EQ(is_safe_lines(c.in), safe_lines(c.in) == c.in);
    }
}

TEST(SafeText, MultiLineTextKeepsOnlyItsLineBreaks) {
    // The tab still becomes a space, and the carriage return and ESC after the kept line feed are
    // still escaped.
    EXPECT_EQ(safe_lines("module 'x' not found:\n\tno field\r\x1b[2J"),
              "module 'x' not found:\n no field\\x0d\\x1b[2J");
}

}  // namespace
}  // namespace quill::platform
