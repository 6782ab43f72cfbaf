/*
 * Runs the built quill binary as a child process through run_quill and checks its exit status,
 * standard output and standard error across the command-line surface: version and help text,
 * reaching each subcommand by name, usage errors, decimal-only integers, dash-led positionals and
 * the offline account report. The tests share no state. Those that could write settings get a
 * fresh TempDir as HOME, so a run that leaves a .quill directory behind is visible. Status 2 marks
 * a usage error caught before any work, 1 a failure after parsing, and 0 success.
 */
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

// The top-level help must mention login-play, and the sub-help of servers add must mention 25565
// somewhere in its text.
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

TEST(Cli, EverySubcommandOpensByItsOwnName) {
    // A command builds only its own part of the tree: each name the full help lists must
    // still reach its own subcommand.
    auto help = run_quill({"--help"});
    ASSERT_EQ(help.status, 0);
    auto at = help.out.find("Subcommands:\n");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> names;
    // Scanning starts just past the heading, since 13 is the length of "Subcommands:\n". Each
    // later line indented by two spaces yields the word up to the next space, and other lines are
    // skipped. For a line such as "  chat  talk" the name taken is "chat".
    for (std::size_t line = at + 13; line < help.out.size();) {
        std::size_t end = help.out.find('\n', line);
        if (end == std::string::npos) end = help.out.size();
        std::string_view text(help.out.data() + line, end - line);
        if (text.starts_with("  ")) names.emplace_back(text.substr(2, text.find(' ', 2) - 2));
        line = end + 1;
    }
    // Requiring more than 15 names guards against a scan that matched almost nothing, which would
    // let the loop below pass without checking anything.
    ASSERT_GT(names.size(), 15u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto sub = run_quill({name, "--help"});
        EXPECT_EQ(sub.status, 0);
        // Each sub-help must show its own usage line. A name that fell through to another
        // command's parser, or to the top level, fails here.
        EXPECT_NE(sub.out.find("Usage: quill " + name + " "), std::string::npos) << sub.out;
    }
}

TEST(Cli, LibrariesAreNeverLookedForInTheWorkingDirectory) {
    // A file named like a library quill loads, where the user happens to run it.
    TempDir dir;
    // The names match libraries the binary may load. If they were searched for in the working
    // directory, these files, which are not libraries, would break the run before the version is
    // printed.
    for (const char* name : {"libz.so.1", "libfmt.so.9", "libc.so.6"}) dir.write(name, "not a library");
    RunOptions options;
    options.cwd = dir.path().string();
    auto v = run_quill({"-V"}, options);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "quill 0.1.0\n");
}

// A command group given without its subcommand is a usage error. It prints nothing on standard
// output, exits with status 2, and writes a help text listing list on standard error.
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
        {"auth-offline"},                                             // missing positional
        {"auth-offline", "a", "b"},                                   // surplus positional
        {"servers", "add", "lobby", "127.0.0.1", "--port", "70000"},  // port out of range
        {"servers", "remove", "x"},
        {"sweep", "--max-games", "-1"},
        {"fetch", "--bogus"},
        {"auth-microsoft-device"},  // required option
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        // Each case gets its own empty HOME, so a command that wrote settings before failing
        // cannot affect the next case.
        TempDir home;
        auto r = run_quill(args, {.env = {{"HOME", home.path().string()}}});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

// CLI11 alone reads "010" as octal and "0x50" as hex: every integer argument is plain decimal.
TEST(Cli, IntegerArgumentsAreDecimalOnly) {
    // Each value is wrong in a different way: a radix prefix, a sign, a negative, above the 16-bit
    // port range, beyond 64 bits, empty, a trailing space, exponent notation, and a trailing
    // non-digit.
    const std::vector<std::string> bad = {"0x50", "+5", "-1", "65536", "99999999999999999999", "", "5 ", "1e3", "080x"};
    const std::vector<std::vector<std::string>> options = {
        {"servers", "add", "lobby", "127.0.0.1", "--port"},
        {"login-play", "127.0.0.1", "Steve", "--port"},
        {"servers", "remove"},
        {"sweep", "--max-games"},
    };
    for (const auto& prefix : options) {
        for (const auto& value : bad) {
            // 65536 is out of range only for a port. As a server index or a game count it is
            // valid, so it is skipped for the other options.
            if (value == "65536" && prefix.back() != "--port") continue;  // a valid index or count
            auto args = prefix;
            args.push_back(value);
            SCOPED_TRACE(prefix[prefix.size() - 1] + " " + value);
            TempDir home;
            auto r = run_quill(args, {.env = {{"HOME", home.path().string()}}});
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.out, "");
            // A refused value must stop the run before any settings directory is created under
            // HOME.
            EXPECT_FALSE(std::filesystem::exists(home / ".quill"));
        }
    }

    TempDir home;
    RunOptions in_home{.env = {{"HOME", home.path().string()}}};
    // Leading zeros are read as decimal, not octal: 010 is stored as port 10, and 0080 is accepted
    // as 80, although 8 is not an octal digit.
    auto added = run_quill({"servers", "add", "lobby", "127.0.0.1", "--port", "010"}, in_home);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(run_quill({"servers", "list"}, in_home).out.find("\"port\": 10,"), std::string::npos);
    ASSERT_EQ(run_quill({"servers", "add", "other", "127.0.0.1", "--port", "0080"}, in_home).status, 0);
    // 01 reads as index 1 and removes the second server added, which shows that the list is
    // indexed from zero.
    EXPECT_EQ(run_quill({"servers", "remove", "01"}, in_home).out, "removed: other\n");
    // 2^64 - 1 is in range: the run gets past parsing and fails on the unreachable manifest service.
    auto sweep = run_quill({"sweep", "--max-games", "18446744073709551615"},
                           {.env = {{"QUILL_MANIFEST_BASE", "http://127.0.0.1:1"}}});
    // Status 1 rather than 2 is what shows that the largest 64-bit value passed parsing.
    EXPECT_EQ(sweep.status, 1) << sweep.err;
}

// A signed server hash starts with "-" half of the time; it is a value, not an option.
TEST(Cli, ServerIdsStartingWithDashArePositionals) {
    // Three dash-led ids: a long hex one, a short one starting with a digit, and two letters that
    // look like bundled short flags.
    for (const std::string id : {"-c9d5e1f0a", "-7c9d", "-ab"}) {
        SCOPED_TRACE(id);
        // Both join commands take the id as their last positional. The third form passes it after
        // "--", which must keep working too.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"microsoft-join", "tok", "0123456789abcdef0123456789abcdef", id},
                 {"auth-yggdrasil-join", "http://127.0.0.1:1", "tok", "0123456789abcdef0123456789abcdef", id},
                 {"microsoft-join", "tok", "0123456789abcdef0123456789abcdef", "--", id}}) {
            auto r = run_quill(args, {.env = {{"QUILL_SERVICES_BASE", "http://127.0.0.1:1"}}});
            EXPECT_EQ(r.status, 1) << r.err;  // parsed; the join itself fails on the closed port
        }
    }
    // A dash-led id still counts toward the positionals, so one argument too many remains a usage
    // error with status 2.
    EXPECT_EQ(run_quill({"microsoft-join", "tok", "p", "-c9d", "extra"}).status, 2);
}

TEST(Cli, AuthOfflineReport) {
    // The report depends only on the given name, so the whole output is fixed and can be compared
    // exactly, and standard error must stay empty.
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
