/*
 * Checks Uuid text handling: parse takes the 32 hex digits bare or hyphenated, in either case,
 * with braces or a urn:uuid: prefix around the hyphenated form. to_string and to_simple print
 * lowercase in every case shown. random_v4 must produce a version 4 UUID.
 */
#include <gtest/gtest.h>

#include "platform/uuid.hpp"

namespace quill::platform {
namespace {

TEST(Uuid, ParsesEveryAcceptedForm) {
    const char* want = "069a79f4-44e9-4726-a5be-fca90e38aaf5";
    for (const char* text : {"069a79f444e94726a5befca90e38aaf5", "069a79f4-44e9-4726-a5be-fca90e38aaf5",
                             "069A79F4-44E9-4726-A5BE-FCA90E38AAF5", "{069a79f4-44e9-4726-a5be-fca90e38aaf5}",
                             "urn:uuid:069a79f4-44e9-4726-a5be-fca90e38aaf5"}) {
        SCOPED_TRACE(text);
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u) << u.error().message();
        EXPECT_EQ(u->to_string(), want);
        EXPECT_EQ(u->to_simple(), "069a79f444e94726a5befca90e38aaf5");
    }
}

TEST(Uuid, RejectsMalformedText) {
    // Braces or the urn prefix without hyphens, misplaced hyphens, wrong lengths and non-hex
    // characters are all rejected.
    for (const char* text : {"", "069a79f444e94726a5befca90e38aaf", "069a79f444e94726a5befca90e38aaf5a",
                             "069a79f4-44e9-4726-a5be_fca90e38aaf5", "g69a79f444e94726a5befca90e38aaf5",
                             "{069a79f444e94726a5befca90e38aaf5}", "urn:uuid:069a79f444e94726a5befca90e38aaf5",
                             "069a79f-444e9-4726-a5be-fca90e38aaf5", "+69a79f444e94726a5befca90e38aaf5"}) {
        SCOPED_TRACE(text);
        auto u = Uuid::parse(text);
        ASSERT_FALSE(u);
        EXPECT_TRUE(u.error().message().starts_with("invalid UUID")) << u.error().message();
    }
}

TEST(Uuid, RandomIsVersion4) {
    auto a = Uuid::random_v4(), b = Uuid::random_v4();
    EXPECT_NE(a, b);
    // Index 14 of the hyphenated form is the version digit; index 19 carries the variant, which
    // for these UUIDs is 8, 9, a or b.
    EXPECT_EQ(a.to_string()[14], '4');
    EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
}

}  // namespace
}  // namespace quill::platform
