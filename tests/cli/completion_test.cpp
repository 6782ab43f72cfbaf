/*
 * Checks the bash completion script that quill prints. Each check sources the script in a fresh
 * bash, sets COMP_WORDS and COMP_CWORD as bash would, calls the completion function and reads back
 * COMPREPLY. The top-level offer is compared with the subcommands named in --help, and a table
 * pairs typed words with the expected replies.
 */
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace quill::test {
namespace {

// What the completion function offers for the words typed so far (the last one being completed).
std::string complete(const std::string& words) {
    // The words are pasted unquoted into an array literal, so callers write an empty last word as
    // ''. COMP_CWORD points at that last word. If sourcing fails, bash exits with 9 instead of
    // calling a missing function.
    const std::string script = std::string("source <('") + QUILL_BINARY +
                               "' completion bash) || exit 9\n"
                               "COMP_WORDS=(" +
                               words +
                               ")\n"
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                               "_quill_complete\n"
                               "echo \"${COMPREPLY[*]}\"\n";
    auto r = run_program("/bin/bash", {"-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

TEST(Completion, BashScriptRegistersAndNamesEverySubcommand) {
    auto registered = run_program(
        "/bin/bash", {"-c", std::string("source <('") + QUILL_BINARY + "' completion bash); complete -p quill"});
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.out, "complete -o default -F _quill_complete quill\n");

    // Every subcommand the help lists is offered at the top level.
    auto help = run_quill({"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> listed;
    // Matches a lowercase name that is indented by two spaces and followed by two spaces, which is
    // the layout of a subcommand line in the help.
    const std::regex command_line("^  ([a-z][a-z-]*)  ");
    std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, command_line)) listed.insert(m[1]);
    }
    EXPECT_GE(listed.size(), 20u) << help.out;
    std::set<std::string> offered;
    std::istringstream words(complete("quill ''"));
    for (std::string word; words >> word;) offered.insert(word);
    // Comparing sets ignores the order in which the script offers names, but still catches any
    // missing or extra name.
    EXPECT_EQ(offered, listed);
}

TEST(Completion, OffersWhatFitsWhereTheCursorIs) {
    struct Case {
        const char* typed;
        const char* want;
    };
    const Case cases[] = {
        {"quill serv", "servers\n"},
        {"quill servers ''", "list add remove ping\n"},
        {"quill servers add --p", "--port\n"},
        {"quill fetch --out serv", "\n"},  // a value: left to file name completion
        {"quill --version", "--version\n"},
        {"quill index client.jar --", "--help --out\n"},
        {"quill completion ''", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(complete(c.typed), c.want);
    }
}

}  // namespace
}  // namespace quill::test
