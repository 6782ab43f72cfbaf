/*
 * Tests that the mod runtime stops scripts that run too long or use too much memory, and that
 * ordinary script errors come back unchanged. For each case, a manifest and an entry script are
 * written into a temporary directory. A runtime is then created with a temporary output stream and
 * the given limits, and the mod is loaded. The tests check the returned error message and the
 * messages of its causes.
 */
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "modruntime/mod_runtime.hpp"
#include "support/temp_dir.hpp"

namespace quill::modruntime {
namespace {

using namespace std::chrono_literals;

// Joins the outer message with each cause's message, outermost first, separated by " / ". One
// string comparison then checks the whole chain, as in "mod big used more than 16 MiB of memory /
// not enough memory".
std::string chain(const Error& error) {
    std::string out = error.message();
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) out += " / " + cause->message();
    return out;
}

// Writes one mod with this entry script and loads it into a fresh runtime under these limits.
// The memory cases get a generous time limit so a slow (sanitized, loaded) machine cannot turn
// "too much memory" into "too long".
Result<LoadedMod> run_mod(const std::string& id, const std::string& script,
                          ModLimits limits = {.memory = 16 << 20, .time = 300ms}) {
    test::TempDir dir;
    dir.write("mcmod.toml", "id = \"" + id + "\"\nversion = \"1\"\n");
    dir.write("main.lua", script);
    // The stream is handed to create_mod_runtime as its sink and is closed once load_mod has
    // returned.
    std::FILE* sink = std::tmpfile();
    auto runtime = create_mod_runtime(sink, limits);
    if (!runtime) return fail(runtime.error());
    auto mod = load_mod(*runtime, dir.path());
    std::fclose(sink);
    return mod;
}

TEST(ModLimits, EndlessScriptsStopAtTheTimeLimit) {
    struct Case {
        const char* name;
        const char* script;
    };
    // Each script tries a different way to keep running: catching the timeout with pcall, hiding
    // the loop inside a coroutine, or recursing through pcall and retrying. Every one must still
    // end with the time-limit error.
    const Case cases[] = {
        {"plain loop", "while true do end"},
        {"loop that catches the error", "while true do pcall(function() while true do end end) end"},
        {"inside a coroutine", "local co = coroutine.wrap(function() while true do end end)\nco()"},
        {"recursion caught and retried", "local function f() return pcall(f) end\nwhile true do f() end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mod = run_mod("spin", c.script);
        ASSERT_FALSE(mod);
        // The 300ms default limit appears in the message as 0.3 s.
        EXPECT_EQ(mod.error().message(), "mod spin ran longer than 0.3 s");
        ASSERT_NE(mod.error().cause(), nullptr);
        EXPECT_NE(mod.error().cause()->message().find("time limit exceeded"), std::string::npos) << chain(mod.error());
    }
}

TEST(ModLimits, MemoryIsCountedAndCapped) {
    struct Case {
        const char* name;
        const char* script;
    };
    // One huge allocation, steady table growth and many kept strings must all hit the same cap of
    // 16 << 20 bytes, which is 16 MiB.
    const Case cases[] = {
        {"one huge string", "local s = string.rep('x', 1 << 30)"},
        {"a table that keeps growing", "local t = {}\nfor i = 1, 1e9 do t[i] = i end"},
        {"strings kept one by one", "local t = {}\nfor i = 1, 1e9 do t[i] = string.rep('y', 100000) .. i end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mod = run_mod("big", c.script, {.memory = 16 << 20, .time = 120s});
        ASSERT_FALSE(mod);
        EXPECT_EQ(chain(mod.error()), "mod big used more than 16 MiB of memory / not enough memory");
    }

    // A mod may catch the failure and go on within its limit; the next one runs normally.
    auto caught = run_mod("careful", "local ok = pcall(string.rep, 'x', 1 << 30)\nassert(not ok)\nlocal t = {1, 2, 3}",
                          {.memory = 16 << 20, .time = 120s});
    EXPECT_TRUE(caught) << chain(caught.error());
}

TEST(ModLimits, OrdinaryErrorsKeepTheirMessage) {
    auto mod = run_mod("plain", "error('boom')");
    ASSERT_FALSE(mod);
    // A non-limit error is wrapped as "exec mod entry", keeps the script's position prefix
    // "mod:1:", and gains no limit wording.
    EXPECT_EQ(chain(mod.error()), "exec mod entry / mod:1: boom");
}

}  // namespace
}  // namespace quill::modruntime
