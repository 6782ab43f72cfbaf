/*
 * Tests Error and the helpers built on it. format_error_report lays out a cause chain, and
 * context() wraps an error. QUILL_TRY hands back a value or returns the failure from both Result
 * and Status functions. An ErrorKind and an HTTP status are carried outward through wrapping
 * layers. Each case builds an Error chain directly or through fail() and checks messages, causes,
 * kinds and the formatted text.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/try.hpp"

namespace quill {
namespace {

// Layout traced from the cases: a single cause sits under "Caused by:" indented four spaces with
// no number. Two or more causes are numbered from 0. A cause's later lines line up under its text,
// seven spaces after a numbered "0: " and four when unnumbered.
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
        // SCOPED_TRACE tags any failure below with the case name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_error_report(c.error), c.want);
    }
}

TEST(ErrorReport, ContextWrapsOriginal) {
    // fail formats like fmt, so the placeholder with 0 gives "bad frame length 0".
    Result<int> r = fail("bad frame length {}", 0);
    ASSERT_FALSE(r);
    // context returns a new outer Error whose own message is the given text and whose cause is the
    // original error.
    Error outer = r.error().context("read packet");
    EXPECT_EQ(outer.message(), "read packet");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "bad frame length 0");
}

}  // namespace
}  // namespace quill

namespace quill {
namespace {

Result<int> number(bool ok) {
    if (!ok) return fail("not a number");
    return 7;
}

Status check(bool ok) {
    if (!ok) return fail("check failed");
    return {};
}

Result<std::string> twice(bool first, bool second) {
    // On success QUILL_TRY yields the contained value; on failure it returns that same error from
    // twice. Applied to a Status, its result is simply discarded.
    int n = QUILL_TRY(number(first));
    QUILL_TRY(check(second));
    return std::to_string(n * 2);
}

TEST(ErrorTry, YieldsTheValueOrReturnsTheErrorUnchanged) {
    // number yields 7, doubled to 14 and returned as text.
    EXPECT_EQ(twice(true, true), "14");
    auto bad_value = twice(false, true);
    ASSERT_FALSE(bad_value);
    EXPECT_EQ(bad_value.error().message(), "not a number");
    auto bad_status = twice(true, false);
    ASSERT_FALSE(bad_status);
    EXPECT_EQ(bad_status.error().message(), "check failed");
    // Move-only values come out moved, not copied.
    auto owned = []() -> Result<std::size_t> {
        auto p = QUILL_TRY(Result<std::unique_ptr<std::string>>(std::make_unique<std::string>("abc")));
        return p->size();
    }();
    EXPECT_EQ(owned, 3u);
}

TEST(ErrorKind, SetWhereMadeAndKeptThroughContext) {
    Error closed(ErrorKind::Closed, "failed to fill whole buffer");
    // Neither outer layer names a kind, yet kind() reports Closed from the innermost cause, while
    // message() stays the outermost text.
    Error outer = Error("read packet", closed).context("login");
    EXPECT_EQ(outer.kind(), ErrorKind::Closed);
    EXPECT_EQ(outer.message(), "login");
    // A layer that knows better names its own kind; the cause keeps its own.
    Error timed = Error(ErrorKind::TimedOut, "status", closed);
    EXPECT_TRUE(timed.is(ErrorKind::TimedOut));
    EXPECT_TRUE(timed.cause()->is(ErrorKind::Closed));
    // The HTTP status travels with the kind and is dropped when the kind changes.
    Error http = Error("fetch manifest", Error::http(404, "HTTP status 404 from https://x/"));
    EXPECT_EQ(http.kind(), ErrorKind::Http);
    EXPECT_EQ(http.http_status(), 404);
    // with_kind on the moved Http error changes the kind and resets http_status to 0.
    EXPECT_EQ(std::move(http).with_kind(ErrorKind::Malformed).http_status(), 0);
    // An error made with no kind and no cause reports Other.
    EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
    Result<int> r = fail(ErrorKind::TooLarge, "larger than {} bytes", 4);
    EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
    EXPECT_EQ(r.error().message(), "larger than 4 bytes");
}

TEST(ErrorKind, ChainReadsOnOneLine) {
    Error e("connect 127.0.0.1:1", Error(ErrorKind::Refused, "Connection refused"));
    // chain joins every message on one line with ": ", and the kind again comes from the cause.
    EXPECT_EQ(e.chain(), "connect 127.0.0.1:1: Connection refused");
    EXPECT_EQ(e.kind(), ErrorKind::Refused);
    EXPECT_EQ(Error("alone").chain(), "alone");
}

}  // namespace
}  // namespace quill
