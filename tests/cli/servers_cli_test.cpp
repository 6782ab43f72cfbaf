#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "support/loopback_dns.hpp"
#include "support/loopback_peer.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"

namespace quill::test {
namespace {

const std::string EMPTY_LIST = "{\n  \"servers\": []\n}";

struct Home {
    TempDir dir;
    std::filesystem::path list() const { return dir / ".quill" / "servers.json"; }
    RunResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> full = {"servers"};
        full.insert(full.end(), args.begin(), args.end());
        return run_quill(full, {.env = {{"HOME", dir.path().string()}}});
    }
};

std::string fmt_entry(const std::string& name, const std::string& address, int port) {
    return "{\"name\": \"" + name + "\", \"address\": \"" + address + "\", \"port\": " + std::to_string(port) + "}";
}

std::string entry_json(const std::string& name, const std::string& address, int port,
                       const std::string& version = "null", const std::string& notes = "null", bool srv = false) {
    return "    {\n      \"name\": \"" + name + "\",\n      \"address\": \"" + address +
           "\",\n      \"port\": " + std::to_string(port) + ",\n      \"version\": " + version +
           ",\n      \"notes\": " + notes + (srv ? ",\n      \"srv\": true" : "") + "\n    }";
}

TEST(ServersCli, ListWithoutFileCreatesNothing) {
    Home home;
    auto r = home.run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, EMPTY_LIST + "\n");
    EXPECT_FALSE(std::filesystem::exists(home.dir / ".quill"));
    auto ping = home.run({"ping"});
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, "");
}

TEST(ServersCli, AddAndRemove) {
    Home home;
    EXPECT_EQ(home.run({"add", "lobby", "127.0.0.1"}).out, "saved 1 servers\n");
    EXPECT_EQ(home.run({"add", "creative", "Play.Example", "--port", "25566"}).out, "saved 2 servers\n");
    EXPECT_EQ(home.run({"add", "survival", "play.example."}).out, "saved 3 servers\n");
    // Same address and port: nothing added, the first name stays, the file is rewritten.
    auto again = home.run({"add", "renamed", "127.0.0.1", "--port", "25565"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "saved 3 servers\n");

    const std::string three = "{\n  \"servers\": [\n" + entry_json("lobby", "127.0.0.1", 25565) + ",\n" +
                              entry_json("creative", "Play.Example", 25566) + ",\n" +
                              entry_json("survival", "play.example.", 25565, "null", "null", true) + "\n  ]\n}";
    EXPECT_EQ(read_text(home.list()), three);
    EXPECT_EQ(home.run({"list"}).out, three + "\n");

    auto out_of_range = home.run({"remove", "7"});
    EXPECT_EQ(out_of_range.status, 0);
    EXPECT_EQ(out_of_range.out, "no server at index 7\n");
    EXPECT_EQ(read_text(home.list()), three);

    auto removed = home.run({"remove", "0"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed: lobby\n");
    EXPECT_EQ(read_text(home.list()), "{\n  \"servers\": [\n" + entry_json("creative", "Play.Example", 25566) + ",\n" +
                                          entry_json("survival", "play.example.", 25565, "null", "null", true) +
                                          "\n  ]\n}");
}

TEST(ServersCli, HandEditedFileIsCarriedAlong) {
    Home home;
    home.dir.write(".quill/servers.json", R"({"comment": "mine", "servers": [
        {"name": "old", "address": "10.0.0.1", "version": "1.21.1", "notes": "ask Bo", "colour": "red"},
        {"name": "dup", "address": "10.0.0.2", "port": 1},
        {"name": "dup", "address": "10.0.0.2", "port": 1}]})");
    auto r = home.run({"add", "new", "10.0.0.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved 4 servers\n");
    EXPECT_EQ(read_text(home.list()), "{\n  \"servers\": [\n" +
                                          entry_json("old", "10.0.0.1", 25565, "\"1.21.1\"", "\"ask Bo\"") + ",\n" +
                                          entry_json("dup", "10.0.0.2", 1) + ",\n" + entry_json("dup", "10.0.0.2", 1) +
                                          ",\n" + entry_json("new", "10.0.0.3", 25565) + "\n  ]\n}");
}

TEST(ServersCli, UnparseableFileReadsAsEmptyButIsNeverReplaced) {
    Home home;
    const std::string broken = R"({"servers": [{"name": "a", "address": "h", "port": 70000}]})";
    home.dir.write(".quill/servers.json", broken);
    EXPECT_EQ(home.run({"list"}).out, EMPTY_LIST + "\n");
    EXPECT_EQ(home.run({"remove", "0"}).out, "no server at index 0\n");
    auto add = home.run({"add", "lobby", "127.0.0.1"});
    EXPECT_EQ(add.status, 1);
    EXPECT_EQ(add.out, "");
    EXPECT_EQ(add.err,
              "Error: " + home.list().string() +
                  " is not a valid server list\n\nCaused by:\n    servers[0].port: integer 70000 out of range\n");
    EXPECT_EQ(read_text(home.list()), broken);
    // No temporary file left: only the list and its lock file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home.dir / ".quill")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"servers.json", "servers.json.lock"}));
}

TEST(ServersCli, FileAndDirectoryFailures) {
    Home unreadable;
    std::filesystem::create_directories(unreadable.list());  // a directory where the file should be
    for (const char* command : {"list", "add", "remove", "ping"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command};
        if (std::string(command) == "add") args = {"add", "a", "b"};
        if (std::string(command) == "remove") args = {"remove", "0"};
        auto r = unreadable.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: read " + unreadable.list().string() + "\n\nCaused by:\n    Is a directory\n");
    }

    Home not_utf8;
    not_utf8.dir.write(".quill/servers.json", "{\"servers\": [{\"name\": \"caf\xe9\", \"address\": \"h\"}]}");
    auto latin1 = not_utf8.run({"list"});
    EXPECT_EQ(latin1.status, 1);
    EXPECT_EQ(latin1.err, "Error: read " + not_utf8.list().string() + "\n\nCaused by:\n    invalid UTF-8\n");

    Home blocked;
    blocked.dir.write(".quill", "a file where the data directory should be");
    auto r = blocked.run({"add", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Not a directory\n");
}

TEST(ServersCli, ConcurrentAddsLoseNothing) {
    Home home;
    constexpr int RUNS = 12;
    constexpr int ROUNDS = 5;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> runs;
        std::vector<RunResult> results(RUNS);
        for (int i = 0; i < RUNS; ++i) {
            runs.emplace_back([&, i] {
                results[i] = home.run({"add", fmt::format("s{}-{}", round, i), fmt::format("10.0.{}.{}", round, i)});
            });
        }
        for (auto& run : runs) run.join();
        for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
    }
    auto list = home.run({"list"});
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < RUNS; ++i) {
            EXPECT_NE(list.out.find(fmt::format("\"s{}-{}\"", round, i)), std::string::npos) << round << " " << i;
        }
    }
    EXPECT_EQ(home.run({"add", "last", "10.9.9.9"}).out, fmt::format("saved {} servers\n", RUNS * ROUNDS + 1));
}

TEST(ServersCli, LinkedListIsChangedThroughTheLink) {
    Home home;
    auto dotfiles = home.dir / "dotfiles";
    std::filesystem::create_directories(dotfiles);
    std::filesystem::create_directories(home.list().parent_path());
    home.dir.write("dotfiles/servers.json", R"({"servers": [{"name": "kept", "address": "10.0.0.1"}]})");
    std::filesystem::create_symlink("../dotfiles/servers.json", home.list());

    auto add = home.run({"add", "new", "10.0.0.2"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "saved 2 servers\n");
    EXPECT_TRUE(std::filesystem::is_symlink(home.list()));
    EXPECT_EQ(std::filesystem::read_symlink(home.list()), "../dotfiles/servers.json");
    const std::string two = "{\n  \"servers\": [\n" + entry_json("kept", "10.0.0.1", 25565) + ",\n" +
                            entry_json("new", "10.0.0.2", 25565) + "\n  ]\n}";
    EXPECT_EQ(read_text(dotfiles / "servers.json"), two);
    EXPECT_EQ(home.run({"remove", "0"}).out, "removed: kept\n");
    EXPECT_TRUE(std::filesystem::is_symlink(home.list()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dotfiles), {}), 1);  // no temp file left
}

TEST(ServersCli, OversizedListIsRefusedAndKept) {
    Home home;
    // A valid list just over the bound.
    std::string big = R"({"servers": [)";
    for (int i = 0; big.size() <= (std::size_t{4} << 20); ++i) {
        if (i > 0) big += ",";
        big += fmt::format(R"({{"name": "server number {}", "address": "host{}.example", "port": 25565}})", i, i);
    }
    big += "]}";
    home.dir.write(".quill/servers.json", big);
    const std::string error = "Error: read " + home.list().string() + "\n\nCaused by:\n    larger than 4 MiB\n";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"list"}, {"ping"}, {"add", "a", "b"}, {"remove", "0"}}) {
        SCOPED_TRACE(args[0]);
        auto r = home.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, error);
        EXPECT_TRUE(peak_memory_within(r, 64)) << r.peak_rss_kb << " KiB";
    }
    EXPECT_EQ(read_text(home.list()), big);
}

// A list quill wrote just under its bound reads back, and a change past the bound is refused
// with the file left as it was, so quill never writes a list it would then refuse to read. The
// bound is 4 MiB and, for lists of short entries, one value or key per 16 bytes of it.
TEST(ServersCli, ChangesPastTheBoundAreRefusedAndTheFileKept) {
    constexpr std::size_t bound = std::size_t{4} << 20;
    const std::string head = "{\n  \"servers\": [\n";
    const std::string tail = "\n  ]\n}";
    const std::string padding(200, 'p');
    struct Case {
        const char* name;
        std::string pad;      // in every name, so that bytes or values reach the bound first
        std::size_t entries;  // at most, 0 for as many as the bytes allow
        std::string cause;    // {} for the size of the refused list
    };
    const Case cases[] = {
        {"bytes", padding, 0, "the new list is {} bytes, more than 4 MiB"},
        // The object, its key and the array, then an object with five keys and five values each.
        {"values", "", (262144 - 3) / 11, "the new list could not be read back\n    1: more than 262144 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        std::string entries;
        std::size_t count = 0;
        for (; c.entries == 0 || count < c.entries; ++count) {
            std::string entry =
                entry_json(c.pad + std::to_string(count), "h" + std::to_string(count) + ".example", 25565);
            if (head.size() + entries.size() + 2 + entry.size() + tail.size() > bound) break;
            entries += (count ? ",\n" : "") + entry;
        }
        const std::string list = head + entries + tail;
        home.dir.write(".quill/servers.json", list);

        auto listed = home.run({"list"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, list + "\n");

        const std::string name = c.pad + "new";
        // Typed without a port, the address is looked up through SRV and says so.
        const std::size_t grown = list.size() + 2 + entry_json(name, "new.example", 25565, "null", "null", true).size();
        auto added = home.run({"add", name, "new.example"});
        EXPECT_EQ(added.status, 1);
        EXPECT_EQ(added.out, "");
        const std::string cause = fmt::format(fmt::runtime(c.cause), grown);
        EXPECT_EQ(added.err, "Error: write " + home.list().string() + "\n\nCaused by:\n" +
                                 (c.entries ? "    0: " : "    ") + cause + "\n");
        EXPECT_TRUE(peak_memory_within(added, 64)) << added.peak_rss_kb << " KiB";
        EXPECT_EQ(read_text(home.list()), list);

        // Shrinking is always possible, and then there is room again.
        EXPECT_EQ(home.run({"remove", "0"}).out, "removed: " + c.pad + "0\n");
        EXPECT_EQ(home.run({"add", c.pad + "x", "h0.example", "--port", "25565"}).out,
                  fmt::format("saved {} servers\n", count));
    }
}

// Any list within the byte bound reads in little memory: past one value per 16 bytes of the
// bound it is refused like a list too long, before its tree grows large.
TEST(ServersCli, ListsOfTheCheapestValuesAreRefusedInLittleMemory) {
    constexpr std::size_t bound = std::size_t{4} << 20;
    const auto fill = [&](const std::string& head, const std::string& unit, const std::string& tail) {
        std::string text = head;
        for (bool first = true; text.size() + unit.size() + 1 + tail.size() <= bound; first = false) {
            text += (first ? "" : ",") + unit;
        }
        return text + tail;
    };
    std::string members = R"({"servers": [], "x": {)";
    for (int i = 0; members.size() + 16 < bound; ++i) members += fmt::format("{}\"{:x}\":{{}}", i ? "," : "", i);
    members += "}}";
    const std::string deep = std::string(400, '[') + std::string(400, ']');
    const std::vector<std::pair<std::string, std::string>> lists = {
        {"empty objects", fill(R"({"servers": [)", "{}", "]}")},
        {"empty arrays", fill(R"({"servers": [)", "[]", "]}")},
        {"one-character strings", fill(R"({"servers": [)", "\"a\"", "]}")},
        {"deep nesting", fill(R"({"servers": [)", deep, "]}")},
        {"members holding objects", members},
    };
    for (const auto& [name, text] : lists) {
        SCOPED_TRACE(name);
        ASSERT_LE(text.size(), bound);
        Home home;
        home.dir.write(".quill/servers.json", text);
        for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"add", "a", "b"}}) {
            auto r = home.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: read " + home.list().string() + "\n\nCaused by:\n    more than 262144 values\n");
            EXPECT_TRUE(peak_memory_within(r, 64)) << r.peak_rss_kb << " KiB";
        }
        EXPECT_EQ(read_text(home.list()), text);
    }
}

TEST(ServersCli, WithoutHomeTheListLivesInTheWorkingDirectory) {
    TempDir cwd;
    auto r = run_quill({"servers", "add", "lobby", "127.0.0.1"},
                       {.env = {{"HOME", std::nullopt}}, .cwd = cwd.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(cwd / ".quill" / "servers.json"));
}

wire::Bytes string_body(std::string_view text) {
    wire::PacketBuf buf;
    buf.write_string(text);
    return buf.take();
}

// Answers one status ping: the status packet (with `status_id`), then, for a proper status,
// the pong.
LoopbackPeer::Script status_server(std::string status_json, std::int32_t status_id = 0x00) {
    return [status_json = std::move(status_json), status_id](LoopbackPeer::Session& s) -> Status {
        for (int i = 0; i < 2; ++i) {
            if (auto p = s.read(); !p) return std::unexpected(p.error());
        }
        if (auto ok = s.send(status_id, string_body(status_json)); !ok) return ok;
        if (status_id != 0x00) return {};
        auto ping = s.read();
        if (!ping) return std::unexpected(ping.error());
        return s.send(0x01, ping->body);
    };
}

TEST(ServersCli, PingReportsEveryServerInListOrder) {
    LoopbackPeer full(status_server(
        R"({"version": {"name": "1.21.1", "protocol": 767}, "players": {"max": 20, "online": 3},
            "description": {"text": "A", "extra": ["B", {"text": "C"}]}, "favicon": "data:x"})"));
    LoopbackPeer bare(status_server(R"({"description": "§ahello "})"));
    LoopbackPeer wrong_id(status_server("{}", 0x05));
    RefusingPort refusing;

    Home home;
    const std::vector<std::pair<std::string, std::uint16_t>> servers = {
        {"full", full.port()}, {"refused", refusing.port()}, {"bare", bare.port()}, {"odd", wrong_id.port()}};
    for (const auto& [name, port] : servers) {
        auto r = home.run({"add", name, "127.0.0.1", "--port", std::to_string(port)});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string before = read_text(home.list());

    auto r = home.run({"ping"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(full.finish());
    EXPECT_TRUE(bare.finish());
    EXPECT_TRUE(wrong_id.finish());
    const std::regex want(
        "\\[0\\] full \\| [0-9]+ms \\| 1\\.21\\.1 \\| 3/20 \\| ABC\n"
        "\\[1\\] refused \\| error: connect 127\\.0\\.0\\.1:" +
        std::to_string(refusing.port()) +
        "\n"
        "\\[2\\] bare \\| [0-9]+ms \\|  \\| 0/0 \\| §ahello \n"
        "\\[3\\] odd \\| error: expected status response 0x00, got 0x05\n");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    EXPECT_EQ(read_text(home.list()), before);  // ping never writes the file

    // After removing the first entry, the others are reported under their new indexes.
    LoopbackPeer again(status_server("{}"));
    Home two;
    ASSERT_EQ(two.run({"add", "gone", "127.0.0.1", "--port", std::to_string(refusing.port())}).status, 0);
    ASSERT_EQ(two.run({"add", "kept", "127.0.0.1", "--port", std::to_string(again.port())}).status, 0);
    ASSERT_EQ(two.run({"remove", "0"}).out, "removed: gone\n");
    auto after = two.run({"ping"});
    EXPECT_TRUE(again.finish());
    EXPECT_TRUE(std::regex_match(after.out, std::regex("\\[0\\] kept \\| [0-9]+ms \\|  \\| 0/0 \\| \n"))) << after.out;
}

TEST(ServersCli, AddReadsAddressesAsTheGameDoes) {
    Home home;
    for (const auto& args : std::initializer_list<std::vector<std::string>>{
             std::vector<std::string>{"add", "a", "play.example.test:25570"},
             {"add", "b", "[::1]:25571"},
             {"add", "c", "::1"},
             {"add", "d", "play.example.test"},
             {"add", "e", "play.example.test", "--port", "25565"}}) {
        auto r = home.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // d is looked up through SRV; e names its port, so it is the same server as d by address and port.
    EXPECT_EQ(read_text(home.list()), "{\n  \"servers\": [\n" + entry_json("a", "play.example.test", 25570) + ",\n" +
                                          entry_json("b", "::1", 25571) + ",\n" + entry_json("c", "::1", 25565) +
                                          ",\n" + entry_json("d", "play.example.test", 25565, "null", "null", true) +
                                          "\n  ]\n}");

    struct Bad {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Bad bad[] = {
        {{"add", "x", "host:"}, 2, "ADDRESS: invalid address \"host:\": missing port after ':'"},
        {{"add", "x", "host:70000"}, 2, "ADDRESS: invalid address \"host:70000\": port 70000 out of range"},
        {{"add", "x", "[::1"}, 2, "ADDRESS: invalid address \"[::1\": missing ']'"},
        {{"add", "x", "host:1", "--port", "2"}, 1, "Error: address host:1 already names a port; leave out --port"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.args[2]);
        auto r = home.run(b.args);
        EXPECT_EQ(r.status, b.status);
        EXPECT_TRUE(r.err.starts_with(b.err)) << r.err;
    }
}

TEST(PingCli, AddressesFromTheCommandLine) {
    LoopbackPeer full(status_server(
        R"({"version": {"name": "1.21.1", "protocol": 767}, "players": {"max": 20, "online": 3},
            "description": {"text": "\u00a7aGreen \u00a7lbold", "extra": [" \u00a7rend"]}, "favicon": "data:x"})"));
    RefusingPort refusing;
    const std::string up = "127.0.0.1:" + std::to_string(full.port());
    const std::string down = "127.0.0.1:" + std::to_string(refusing.port());
    TempDir home;
    auto r = run_quill({"ping", up, down, "--json"}, {.env = {{"HOME", home.path().string()}}});
    EXPECT_TRUE(full.finish());
    // One server did not answer: the run fails so a script can alert, after the full report.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 1 of 2 servers did not answer\n");
    const std::regex want(R"(\[
  \{
    "address": "127\.0\.0\.1:\d+",
    "host": "127\.0\.0\.1",
    "port": \d+,
    "srv": null,
    "latency_ms": \d+,
    "version": "1\.21\.1",
    "protocol": 767,
    "players_online": 3,
    "players_max": 20,
    "description": "Green bold end",
    "favicon": true,
    "error": null
  \},
  \{
    "address": "127\.0\.0\.1:\d+",
    "host": "127\.0\.0\.1",
    "port": \d+,
    "srv": null,
    "latency_ms": null,
    "version": null,
    "protocol": null,
    "players_online": null,
    "players_max": null,
    "description": null,
    "favicon": null,
    "error": "connect 127\.0\.0\.1:\d+: Connection refused"
  \}
\]
)");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    EXPECT_FALSE(std::filesystem::exists(home / ".quill"));  // the saved list is not touched

    // Plain lines keep the formatting codes, as servers ping does; every answer means success.
    LoopbackPeer again(status_server(R"({"description": "\u00a7ahi"})"));
    auto plain = run_quill({"ping", "127.0.0.1:" + std::to_string(again.port())});
    EXPECT_TRUE(again.finish());
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(
        std::regex_match(plain.out, std::regex("\\[0\\] 127\\.0\\.0\\.1:\\d+ \\| \\d+ms \\|  \\| 0/0 \\| \u00a7ahi\n")))
        << plain.out;

    for (const auto& args : std::initializer_list<std::vector<std::string>>{
             std::vector<std::string>{"ping"}, {"ping", "h:"}, {"ping", "h", "--timeout", "0"}}) {
        EXPECT_EQ(run_quill(args).status, 2);
    }
}

TEST(PingCli, SrvRecordThroughTheConfiguredDnsServer) {
    LoopbackPeer server(status_server(R"({"version": {"name": "1.21.1", "protocol": 767}})"));
    LoopbackDns dns({{"_minecraft._tcp.play.example.test", "mc.example.test", server.port()}},
                    {{"mc.example.test", "127.0.0.1"}});
    TempDir home;
    auto r = run_quill({"ping", "play.example.test", "--json"},
                       {.env = {{"HOME", home.path().string()}, {"QUILL_DNS_SERVERS", dns.servers()}}});
    EXPECT_TRUE(server.finish());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"address\": \"play.example.test\",\n    \"host\": \"mc.example.test\",\n    \"port\": " +
                         std::to_string(server.port()) + ",\n    \"srv\": \"_minecraft._tcp.play.example.test\""),
              std::string::npos)
        << r.out;
    // The handshake names the record's target and port.
    const auto packets = server.packets();
    ASSERT_FALSE(packets.empty());
    wire::PacketReader handshake(packets[0].body);
    handshake.read_varint("field");
    EXPECT_EQ(handshake.read_string("field"), "mc.example.test");
    EXPECT_EQ(handshake.read_u16("field"), server.port());
}

TEST(ServersCli, PingsEntriesAtOnceWithinTheTimeOut) {
    LoopbackPeer answer(status_server("{}"));
    LoopbackPeer srv_backed(status_server("{}"));
    // Accept and never answer: two of them one after another would take two time-outs (4 s);
    // at once they take one (2 s), with room for a slow, sanitized, loaded machine.
    LoopbackPeer silent1([](LoopbackPeer::Session& s) -> Status {
        (void)s.read();
        (void)s.read();
        (void)s.read();
        return {};
    });
    LoopbackPeer silent2([](LoopbackPeer::Session& s) -> Status {
        (void)s.read();
        (void)s.read();
        (void)s.read();
        return {};
    });
    LoopbackDns dns({{"_minecraft._tcp.hub.example.test", "mc.example.test", srv_backed.port()}},
                    {{"mc.example.test", "127.0.0.1"}});
    Home home;
    home.dir.write(".quill/servers.json",
                   "{\"servers\": [" + fmt_entry("quiet", "127.0.0.1", silent1.port()) + "," +
                       fmt_entry("up", "127.0.0.1", answer.port()) + "," +
                       fmt_entry("quieter", "127.0.0.1", silent2.port()) +
                       R"(, {"name": "hub", "address": "hub.example.test", "port": 25565, "srv": true}]})");
    const auto start = std::chrono::steady_clock::now();
    auto r = run_quill({"servers", "ping", "--timeout", "2"},
                       {.env = {{"HOME", home.dir.path().string()}, {"QUILL_DNS_SERVERS", dns.servers()}}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answer.finish());
    EXPECT_TRUE(srv_backed.finish());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("\\[0\\] quiet \\| error: timed out after 2 s\n"
                                                   "\\[1\\] up \\| \\d+ms \\|  \\| 0/0 \\| \n"
                                                   "\\[2\\] quieter \\| error: timed out after 2 s\n"
                                                   "\\[3\\] hub \\| \\d+ms \\|  \\| 0/0 \\| \n")))
        << r.out;
    EXPECT_LT(elapsed, std::chrono::milliseconds(3900));

    auto json = run_quill({"servers", "ping", "--timeout", "1", "--json"},
                          {.env = {{"HOME", home.dir.path().string()}, {"QUILL_DNS_SERVERS", dns.servers()}}});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "Error: 4 of 4 servers did not answer\n");  // the one-shot peers are gone
    EXPECT_NE(json.out.find("\"name\": \"quiet\",\n    \"address\": \"127.0.0.1\""), std::string::npos) << json.out;
    // JSON reports hold the whole chain, cause included.
    EXPECT_NE(
        json.out.find("\"error\": \"connect 127.0.0.1:" + std::to_string(silent1.port()) + ": Connection refused\""),
        std::string::npos)
        << json.out;
}

}  // namespace
}  // namespace quill::test
