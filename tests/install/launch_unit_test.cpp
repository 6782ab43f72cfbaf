/*
 * Table tests for two launch helpers: substitute fills ${name} placeholders from a map, and
 * parse_server splits a server address into host and port.
 */
#include <gtest/gtest.h>

#include "install/launch.hpp"

namespace quill::install {
namespace {

// Known names are replaced, with an empty value giving nothing. Unknown names, unclosed or
// unopened braces, and nested placeholders are left as written.
TEST(Launch, PlaceholdersAreFilledAndUnknownOnesKept) {
    const std::map<std::string, std::string, std::less<>> values{{"a", "1"}, {"long_name", "x y"}, {"empty", ""}};
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"${a}", "1"},          {"-Dp=${a}/${long_name}", "-Dp=1/x y"},
        {"${empty}", ""},       {"${unknown} ${a}", "${unknown} 1"},
        {"${a", "${a"},         {"$a}", "$a}"},
        {"${${a}}", "${${a}}"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute(c.in, values), c.out) << c.in;
}

// With no port, 25565 is used. An IPv6 host needs brackets, with or without a port.
TEST(Launch, ServerAddresses) {
    struct Case {
        const char* in;
        const char* host;
        unsigned port;
    } good[] = {
        {"example.net", "example.net", 25565},   {"example.net:25570", "example.net", 25570},
        {"127.0.0.1:1", "127.0.0.1", 1},         {"[::1]:25566", "::1", 25566},
        {"[2001:db8::1]", "2001:db8::1", 25565},
    };
    for (const auto& c : good) {
        auto parsed = parse_server(c.in);
        ASSERT_TRUE(parsed) << c.in;
        EXPECT_EQ(parsed->first, c.host);
        EXPECT_EQ(parsed->second, c.port);
    }
    // Refused: empty host or port, port 0 or above 65535, non-digits, spaces, an unbracketed or
    // half-bracketed IPv6 address, and ';' or '/' in the host.
    for (const char* bad : {"", ":25565", "host:", "host:0", "host:65536", "host:12x", "a b", "::1", "[::1", "[::1]x",
                            "host;rm", "host/path"}) {
        EXPECT_FALSE(parse_server(bad)) << bad;
    }
}

}  // namespace
}  // namespace quill::install
