/*
 * Runs the quill binary's mods command on temporary directories of Lua mods and compares stdout,
 * stderr and exit status byte for byte. A directory with its own mcmod.toml is loaded as one mod;
 * otherwise each subdirectory that has one is a mod. Mods write [mod:tag] lines through mc.log and
 * register blocks through mc.register_block, and a successful run ends with the count and each id
 * and version. Failures print an Error: line that names the step, then Caused by: with the cause,
 * and exit 1, while bad option values exit 2. Other tests probe the restricted Lua libraries, the
 * refusal of bytecode, and the time and memory limits.
 */
#include <algorithm>
#include <chrono>
#include <vector>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

// TOML with a quoted id and version; extra is appended verbatim for further keys or tables.
std::string manifest(const std::string& id, const std::string& version, const std::string& extra = "") {
    return "id = \"" + id + "\"\nversion = \"" + version + "\"\n" + extra;
}

// Passes no options, so the default time and memory limits apply.
RunResult run_mods(const std::filesystem::path& dir) { return run_quill({"mods", dir.string()}); }

TEST(ModsCli, DirectoryWithManifestIsOneModEvenWithModSubdirectories) {
    TempDir dir;
    // The extra homepage key and [build] table are accepted and show up nowhere in the output.
    dir.write("mcmod.toml", manifest("root", "1.0", "homepage = \"x\"\n[build]\nlevel = 3\n"));
    // 7 and 7.0 print differently, so integer and float values keep their subtype. The number -2.5
    // as a tag and 1e100 as text are turned into text, a UTF-8 tag passes through unchanged, and
    // mc.version reads 0.1.0.
    dir.write("main.lua",
              "mc.log('demo', 'hi')\n"
              "mc.register_block('demo:ruby', 7)\n"
              "mc.register_block('demo:ruby', 7.0)\n"
              "mc.log(-2.5, 1e100)\n"
              "mc.log('版本', mc.version)\n");
    // inner has its own manifest, but because the root is a mod, inner is neither loaded nor run.
    dir.write("inner/mcmod.toml", manifest("inner", "9"));
    dir.write("inner/main.lua", "mc.log('inner', 'must not run')\n");

    auto r = run_mods(dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[mod:demo] hi\n"
              "[mod] register_block demo:ruby (7)\n"
              "[mod] register_block demo:ruby (7.0)\n"
              "[mod:-2.5] 1e+100\n"
              "[mod:版本] 0.1.0\n"
              "loaded 1 mod(s)\n"
              "- root v1.0\n");
    EXPECT_EQ(r.err, "");
}

TEST(ModsCli, ShippedExampleModRuns) {
    auto r = run_mods(std::filesystem::path(QUILL_SOURCE_DIR) / "examples" / "mods");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("[mod:ruby] hello from quill 0.1.0\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("loaded 1 mod(s)\n- ruby v0.1.0\n")) << r.out;
}

TEST(ModsCli, DirectoryOfModsSkipsFilesAndDirectoriesWithoutManifest) {
    TempDir dir;
    dir.write("alpha/mcmod.toml", manifest("alpha", "1"));
    dir.write("alpha/main.lua", "mc.log('alpha', 'ran')\n");
    // The entry key makes beta start from src/start.lua instead of main.lua.
    dir.write("beta/mcmod.toml", manifest("beta", "2.0.1", "entry = \"src/start.lua\"\n"));
    dir.write("beta/src/start.lua", "mc.log('beta', 'ran')\n");
    // assets has a main.lua but no manifest, and notes.txt and mcmod.toml.bak are files, so all
    // three are skipped.
    dir.write("assets/main.lua", "mc.log('assets', 'must not run')\n");
    dir.write("notes.txt", "not a mod");
    dir.write("mcmod.toml.bak", manifest("bak", "1"));

    auto r = run_mods(dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Load order is the directory's own order; the summary follows it.
    const bool alpha_first = r.out.starts_with("[mod:alpha]");
    EXPECT_EQ(r.out, alpha_first ? "[mod:alpha] ran\n[mod:beta] ran\nloaded 2 mod(s)\n- alpha v1\n- beta v2.0.1\n"
                                 : "[mod:beta] ran\n[mod:alpha] ran\nloaded 2 mod(s)\n- beta v2.0.1\n- alpha v1\n");

    // A directory with only a non-mod subdirectory loads zero mods and still exits 0.
    TempDir empty;
    empty.write("plain/readme.txt", "");
    auto none = run_mods(empty.path());
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "loaded 0 mod(s)\n");
}

TEST(ModsCli, LoadFailuresNameTheirStep) {
    struct Case {
        const char* name;
        std::string toml;
        std::string entry;  // written as main.lua unless empty
        std::string want;   // expected stderr after "Error: ", with "{dir}" for the mod directory
    };
    // An expected text that ends in a newline must equal stderr exactly. One without a newline is
    // only a prefix, used where the parser's or Lua's message goes on with detail that is not
    // pinned down.
    const Case cases[] = {
        {"duplicate key", "id = \"a\"\nid = \"b\"\nversion = \"1\"\n", "", "parse mcmod.toml\n\nCaused by:\n    "},
        {"missing version", "id = \"a\"\n", "", "parse mcmod.toml\n\nCaused by:\n    missing key \"version\"\n"},
        {"missing entry", manifest("a", "1"), "", "read {dir}/main.lua\n\nCaused by:\n    No such file or directory\n"},
        {"entry not UTF-8", manifest("a", "1"), "mc.log('a', 'b')\n-- \xff\n",
         "read {dir}/main.lua\n\nCaused by:\n    invalid UTF-8\n"},
        {"syntax error", manifest("a", "1"), "mc.log('a',\n", "exec mod entry\n\nCaused by:\n    mod:2: "},
        // A real 5.4 chunk header holds the byte 0x93, so it never passes as text...
        {"binary chunk", manifest("a", "1"), std::string("\x1bLua\x54\x00\x19\x93\r\n\x1a\n", 12),
         "read {dir}/main.lua\n\nCaused by:\n    invalid UTF-8\n"},
        // ...and whatever starts like one is still refused by the loader.
        {"binary chunk signature", manifest("a", "1"), std::string("\x1bLua\x54\x00 return 1", 15),
         "exec mod entry\n\nCaused by:\n    attempt to load a binary chunk (mode is 't')\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("mcmod.toml", c.toml);
        // An empty entry writes no main.lua, which gives the missing entry case.
        if (!c.entry.empty()) dir.write("main.lua", c.entry);
        auto r = run_mods(dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string want = "Error: " + c.want;
        // Replaces only the first {dir}; each case has at most one.
        if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path().string());
        if (want.ends_with("\n"))
            EXPECT_EQ(r.err, want);
        else
            EXPECT_TRUE(r.err.starts_with(want)) << r.err;
    }

    TempDir dir;
    // A missing mods directory gives only the system message, with no step named.
    auto missing = run_mods(dir / "no-such-dir");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No such file or directory\n");
    // Writing mcmod.toml/x makes mcmod.toml a directory. It still marks the mod, and reading it
    // then fails with "Is a directory".
    dir.write("mcmod.toml/x", "");  // a directory named mcmod.toml still marks a mod
    auto unreadable = run_mods(dir.path());
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "Error: read " + (dir / "mcmod.toml").string() + "\n\nCaused by:\n    Is a directory\n");
}

TEST(ModsCli, BadArgumentsRaiseLuaErrors) {
    TempDir dir;
    dir.write("mcmod.toml", manifest("args", "1"));
    // pcall catches each bad call, and its error is logged, showing the argument position and the
    // expected types. A third argument to mc.log is ignored. The unprotected mc.log('only') raises
    // an error that ends the run, so 'after' is never logged and the error goes to stderr with
    // exit status 1.
    dir.write("main.lua", R"(
        local calls = {
            {'one argument', function() mc.log('only') end},
            {'no arguments', function() mc.register_block() end},
            {'table', function() mc.log({}, 'x') end},
            {'nil', function() mc.register_block(nil, 'x') end},
            {'boolean', function() mc.register_block('a', true) end},
            {'bad UTF-8', function() mc.log('a', '\xff') end},
        }
        for _, c in ipairs(calls) do
            local ok, err = pcall(c[2])
            mc.log(c[1], tostring(ok) .. ' ' .. err)
        end
        mc.log('extra arguments', 'ignored', 'third')
        mc.log('before', 'failing')
        mc.log('only')
        mc.log('after', 'failing')
    )");
    auto r = run_mods(dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "[mod:one argument] false mod:3: bad argument #2 to 'log' (expected string or number)\n"
              "[mod:no arguments] false mod:4: bad argument #1 to 'register_block' (expected string or number)\n"
              "[mod:table] false mod:5: bad argument #1 to 'log' (expected string or number)\n"
              "[mod:nil] false mod:6: bad argument #1 to 'register_block' (expected string or number)\n"
              "[mod:boolean] false mod:7: bad argument #2 to 'register_block' (expected string or number)\n"
              "[mod:bad UTF-8] false mod:8: bad argument #2 to 'log' (invalid UTF-8 string)\n"
              "[mod:extra arguments] ignored\n"
              "[mod:before] failing\n");
    EXPECT_EQ(
        r.err,
        "Error: exec mod entry\n\nCaused by:\n    mod:16: bad argument #2 to 'log' (expected string or number)\n");
}

TEST(ModsCli, SafeModeLeavesNoWayToNativeCode) {
    TempDir dir;
    dir.write("mcmod.toml", manifest("safe", "1"));
    // A file that must never be opened; the loadlib and require attempts below are refused before
    // any file is read.
    dir.write("native.so",
              "\x7f"
              "ELF, never opened");
    dir.write("helper.lua", "return { answer = 42 }\n");
    // Checks that debug is nil and that package.searchers has 3 entries. loadlib and C-module
    // require must fail with the messages shown, while a Lua require through package.path still
    // works. io, os, utf8, coroutine, table, string and math must all still be present.
    dir.write("main.lua", "local dir = [[" + dir.path().string() + R"(]]
        mc.log('debug', tostring(debug))
        mc.log('searchers', #package.searchers)
        local ok, err = pcall(package.loadlib, dir .. '/native.so', 'luaopen_native')
        mc.log('loadlib', tostring(ok) .. ' ' .. err)
        package.cpath = dir .. '/?.so'
        package.path = dir .. '/?.lua'
        ok, err = pcall(require, 'native')
        mc.log('require native', tostring(ok) .. ' ' .. err:sub(-33))
        mc.log('require lua', require('helper').answer)
        mc.log('libraries', type(io.write) .. type(os.time) .. type(utf8.char) .. type(coroutine.wrap)
            .. type(table.concat) .. type(string.format) .. type(math.floor))
    )");
    auto r = run_mods(dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[mod:debug] nil\n"
              "[mod:searchers] 3\n"
              "[mod:loadlib] false package.loadlib is disabled in safe mode\n"
              "[mod:require native] false can't load C modules in safe mode\n"
              "[mod:require lua] 42\n"
              "[mod:libraries] functionfunctionfunctionfunctionfunctionfunctionfunction\n"
              "loaded 1 mod(s)\n"
              "- safe v1\n");
}

TEST(ModsCli, PrecompiledChunksAreRefusedByEveryLoader) {
    // Bytecode is unverified and can crash the VM; text chunks keep working through the same
    // functions, with an absent env still meaning the global one.
    TempDir dir;
    dir.write("mcmod.toml", manifest("bytecode", "1"));
    dir.write("text.lua", "return 'text ' .. type(mc)\n");
    // string.dump produces bytecode, which is written to bin.lua. Every loader must refuse it with
    // the mode 't' message, even load asked for mode 'b' and loadfile asked for 'bt'. sub(-44)
    // keeps only the message tail of the pcall errors, dropping the location in front of it.
    dir.write("main.lua", "local dir = [[" + dir.path().string() + R"(]]
        local bin = string.dump(function() return 1 end)
        local f = io.open(dir .. '/bin.lua', 'wb'); f:write(bin); f:close()
        package.path = dir .. '/?.lua'
        local function show(tag, ok, err) mc.log(tag, tostring(ok) .. ' ' .. tostring(err)) end
        show('load', load(bin))
        show('load b', load(bin, 'x', 'b'))
        show('loadfile', loadfile(dir .. '/bin.lua', 'bt'))
        local ok, err = pcall(dofile, dir .. '/bin.lua')
        show('dofile', ok, err:sub(-44))
        ok, err = pcall(require, 'bin')
        show('require', ok, err:sub(-44))
        mc.log('text', load('return type(mc)')() .. ' ' .. loadfile(dir .. '/text.lua')() .. ' ' .. require('text'))
        mc.log('dofile text', dofile(dir .. '/text.lua'))
    )");
    auto r = run_mods(dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[mod:load] nil attempt to load a binary chunk (mode is 't')\n"
              "[mod:load b] nil attempt to load a binary chunk (mode is 't')\n"
              "[mod:loadfile] nil attempt to load a binary chunk (mode is 't')\n"
              "[mod:dofile] false attempt to load a binary chunk (mode is 't')\n"
              "[mod:require] false attempt to load a binary chunk (mode is 't')\n"
              "[mod:text] table text table text table\n"
              "[mod:dofile text] text table\n"
              "loaded 1 mod(s)\n"
              "- bytecode v1\n");
}

TEST(ModsCli, SecondOfThreeModsFailing) {
    TempDir dir;
    for (const char* id : {"one", "two", "three"}) {
        dir.write(std::string(id) + "/mcmod.toml", manifest(id, "1"));
        // Whichever mod runs second fails; the count lives in a global all mods share.
        dir.write(std::string(id) + "/main.lua", std::string("count = (count or 0) + 1\nmc.log('") + id +
                                                     "', count)\nif count == 2 then error('second mod fails') end\n");
    }
    auto r = run_mods(dir.path());
    EXPECT_EQ(r.status, 1);
    // Exactly two lines: the first mod's count of 1 and the second mod's count of 2.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_NE(r.out.find("] 1\n[mod:"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("] 2\n")) << r.out;
    // A failed run prints no summary.
    EXPECT_EQ(r.out.find("loaded"), std::string::npos);
    EXPECT_EQ(r.err, "Error: exec mod entry\n\nCaused by:\n    mod:3: second mod fails\n");
}

TEST(ModsCli, LimitsEndTheRunNamingTheMod) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::string> options;
        std::string err;
    };
    const std::string too_slow = "Error: mod greedy ran longer than 1 s\n";
    // Infinite loops are cut off by the 1 s limit. For the looping message handler and the looping
    // finalizer, only the first error line appears, with no Caused by. The default memory limit is
    // 48 MiB, and --mod-memory 8 lowers it.
    const Case cases[] = {
        {"endless loop",
         "while true do end",
         {"--mod-timeout", "1"},
         too_slow + "\nCaused by:\n    time limit exceeded\n"},
        // Lua runs a message handler for an error raised by a hook with hooks off: only the
        // watchdog can stop it.
        {"looping message handler",
         "xpcall(function() while true do end end, function() while true do end end)",
         {"--mod-timeout", "1"},
         too_slow},
        {"looping finalizer",
         "setmetatable({}, {__gc = function() while true do end end})\ncollectgarbage()\nwhile true do end",
         {"--mod-timeout", "1"},
         too_slow},
        {"a GiB string",
         "local s = string.rep('x', 1 << 30)",
         {},
         "Error: mod greedy used more than 48 MiB of memory\n\nCaused by:\n    not enough memory\n"},
        {"a table that keeps growing",
         "local t = {}\nfor i = 1, 1e9 do t[i] = {} end",
         {"--mod-memory", "8"},
         "Error: mod greedy used more than 8 MiB of memory\n\nCaused by:\n    not enough memory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("mcmod.toml", manifest("greedy", "1"));
        dir.write("main.lua", c.script);
        std::vector<std::string> args = {"mods", dir.path().string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // A 30 s limit for the whole process, well above the 1 s mod limit being tested.
        auto r = run_quill(args, {.timeout = std::chrono::seconds(30)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The whole process's peak RSS has to stay within 96 MiB.
        EXPECT_TRUE(peak_memory_within(r, 96)) << r.peak_rss_kb << " KiB";
    }

    TempDir dir;
    dir.write("mcmod.toml", manifest("fine", "1"));
    dir.write("main.lua", "mc.log('fine', #string.rep('x', 1 << 20))");
    // Zero, a negative number, hex and a word are all refused with status 2 for both options.
    for (const char* bad : {"0", "-1", "0x10", "lots"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run_quill({"mods", dir.path().string(), "--mod-memory", bad}).status, 2);
        EXPECT_EQ(run_quill({"mods", dir.path().string(), "--mod-timeout", bad}).status, 2);
    }
    // A 4 MiB limit still leaves room for a 1 MiB string, since 1 << 20 = 1048576 bytes.
    auto ok = run_quill({"mods", dir.path().string(), "--mod-memory", "4", "--mod-timeout", "5"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "[mod:fine] 1048576\nloaded 1 mod(s)\n- fine v1\n");
}

// The default memory limit bounds the process, not only what Lua reports: a deep recursion
// (its stack and one call record per level) and every way of filling the limit with strings,
// tables or coroutines end with the memory error while the whole process stays within 64 MiB.
TEST(ModsCli, DefaultMemoryLimitKeepsTheProcessWithin64MiB) {
    const std::string too_much =
        "Error: mod greedy used more than 48 MiB of memory\n\nCaused by:\n    not enough memory\n";
    struct Case {
        const char* name;
        const char* script;
    };
    // Each case fills memory in a different way, and each must end with the same 48 MiB error.
    const Case cases[] = {
        {"deep recursion", "local function f(n) return 1 + f(n + 1) end\nf(1)"},
        {"recursion inside a coroutine",
         "coroutine.wrap(function() local function g(n) return 1 + g(n + 1) end return g(1) end)()"},
        {"100 kB strings", "local t = {}\nfor i = 1, 1e9 do t[i] = string.rep('y', 100000) .. i end"},
        {"short strings as keys", "local t = {}\nfor i = 1, 1e9 do t['k' .. i] = i end"},
        {"coroutines", "local t = {}\nfor i = 1, 1e9 do t[i] = coroutine.create(function() end) end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("mcmod.toml", manifest("greedy", "1"));
        dir.write("main.lua", c.script);
        // A generous 60 s, since filling memory case by case takes a while.
        auto r = run_quill({"mods", dir.path().string()}, {.timeout = std::chrono::seconds(60)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, too_much);
        // The peak RSS check is what shows that the limit bounds the whole process and not only
        // what Lua counts.
        EXPECT_TRUE(peak_memory_within(r, 64)) << r.peak_rss_kb << " KiB";
    }
}

}  // namespace
}  // namespace quill::test
