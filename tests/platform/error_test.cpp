#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace quill {
namespace {

TEST(ErrorReport, LayoutByNumberOfCauses) {
    struct Case {
        const char* name;
        Error error;
        const char* want;
    };
    const Case cases[] = {
        {"no cause", Error("connection closed"), "connection closed"},
        {"one cause", Error("status json", Error("Failed to read JSON: missing key \"version\"")),
         "status json\n\nCaused by:\n    Failed to read JSON: missing key \"version\""},
        {"two causes", Error("read /x", Error("frame", Error("bad frame length 0"))),
         "read /x\n\nCaused by:\n    0: frame\n    1: bad frame length 0"},
        {"three causes", Error("a", Error("b", Error("c", Error("d")))),
         "a\n\nCaused by:\n    0: b\n    1: c\n    2: d"},
        {"multi-line cause lines up", Error("a", Error("b\nsecond", Error("c"))),
         "a\n\nCaused by:\n    0: b\n       second\n    1: c"},
        {"multi-line single cause", Error("a", Error("x\ny")), "a\n\nCaused by:\n    x\n    y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_error_report(c.error), c.want);
    }
}

TEST(ErrorReport, ContextWrapsOriginal) {
    Result<int> r = fail("bad frame length {}", 0);
    ASSERT_FALSE(r);
    Error outer = r.error().context("read packet");
    EXPECT_EQ(outer.message(), "read packet");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "bad frame length 0");
}

}  // namespace
}  // namespace quill
