#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

TEST(Cli, VersionAndHelp) {
    auto v = run_quill({"-V"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "quill 0.1.0\n");
    auto help = run_quill({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("login-play"), std::string::npos);
    auto sub = run_quill({"servers", "add", "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("25565"), std::string::npos);
}

TEST(Cli, MissingSubcommandPrintsHelpToStderr) {
    for (std::vector<std::string> args : {std::vector<std::string>{"servers"}}) {
        auto r = run_quill(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("list"), std::string::npos);
    }
}

TEST(Cli, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"no-such-command"},
        {"auth-offline"},                                          // missing positional
        {"auth-offline", "a", "b"},                                // surplus positional
        {"servers", "add", "lobby", "127.0.0.1", "--port", "70000"},  // port out of range
        {"servers", "remove", "x"},
        {"sweep", "--max-games", "-1"},
        {"fetch", "--bogus"},
        {"auth-microsoft-device"},  // required option
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        TempDir home;
        auto r = run_quill(args, {.env = {{"HOME", home.path().string()}}});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(Cli, AuthOfflineReport) {
    auto r = run_quill({"auth-offline", "abc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n"
              "  \"name\": \"abc\",\n"
              "  \"uuid\": \"3d5cec06-bd15-31fa-982f-5dac8c06f1c7\",\n"
              "  \"access_token\": \"\",\n"
              "  \"kind\": \"Offline\"\n"
              "}\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quill::test
