#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_list.hpp"

namespace quill::server {
namespace {

namespace json = platform::json;

ServerEntry entry(std::string name, std::string address, std::uint16_t port = DEFAULT_PORT,
                  std::optional<std::string> version = std::nullopt, std::optional<std::string> notes = std::nullopt) {
    return {std::move(name), std::move(address), port, std::move(version), std::move(notes)};
}

TEST(ServerListFile, ReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<ServerEntry> want;
    };
    const Case cases[] = {
        {"no servers key", R"({})", {}},
        {"null servers", R"({"servers": null})", {}},
        {"missing port and optionals", R"({"servers": [{"name": "a", "address": "h"}]})", {entry("a", "h")}},
        {"null optionals, extra keys everywhere",
         R"({"x": 1, "servers": [{"name": "a", "address": "h", "port": 0, "version": null, "notes": null, "y": [1.5]}]})",
         {entry("a", "h", 0)}},
        {"hand-written version and notes, max port",
         R"({"servers": [{"name": "a", "address": "h", "port": 65535, "version": "1.21.1", "notes": "n"},
                         {"name": "a", "address": "h", "port": 65535}]})",
         {entry("a", "h", 65535, "1.21.1", "n"), entry("a", "h", 65535)}},  // duplicates stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_server_list(c.text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->servers, c.want);
    }
}

TEST(ServerListFile, Rejections) {
    struct Case {
        const char* text;
        const char* want;  // exact detail, or nullptr for the JSON library's own wording
    };
    const Case cases[] = {
        {R"({"servers": [{"address": "h"}]})", "missing key \"servers[0].name\""},
        {R"({"servers": [{"name": "a"}]})", "missing key \"servers[0].address\""},
        {R"({"servers": [{"name": "a", "address": "h", "port": 65536}]})",
         "servers[0].port: integer 65536 out of range"},
        {R"({"servers": [{"name": "a", "address": "h", "port": -1}]})", "servers[0].port: integer -1 out of range"},
        {R"({"servers": [{"name": "a", "address": "h", "port": 1.0}]})", nullptr},
        {R"({"servers": [{"name": "a", "address": "h", "notes": 3}]})", nullptr},
        {R"({"servers": {}})", nullptr},
        {R"({"servers": [], "servers": []})", nullptr},
        {R"({"servers": []} [])", nullptr},
        {R"([])", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_server_list(c.text);
        ASSERT_FALSE(got);
        if (c.want) {
            EXPECT_EQ(got.error().message(), c.want);
        }
    }
}

TEST(ServerListFile, WrittenForm) {
    EXPECT_EQ(server_list_json({}), "{\n  \"servers\": []\n}");
    ServerList list{{entry("lobby", "127.0.0.1"), entry("大厅", "play.example", 1, "1.21.1", "say \"hi\"")}};
    const std::string text = server_list_json(list);
    EXPECT_EQ(text,
              "{\n"
              "  \"servers\": [\n"
              "    {\n"
              "      \"name\": \"lobby\",\n"
              "      \"address\": \"127.0.0.1\",\n"
              "      \"port\": 25565,\n"
              "      \"version\": null,\n"
              "      \"notes\": null\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"大厅\",\n"
              "      \"address\": \"play.example\",\n"
              "      \"port\": 1,\n"
              "      \"version\": \"1.21.1\",\n"
              "      \"notes\": \"say \\\"hi\\\"\"\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = parse_server_list(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->servers, list.servers);
}

TEST(ServerList, AddKeepsOneEntryPerAddressAndPort) {
    ServerList list;
    list.add(entry("first", "Host.example"));
    list.add(entry("renamed", "Host.example"));  // same server: the earlier name stays
    list.add(entry("case", "host.example"));     // letter case differs: another server
    list.add(entry("dot", "Host.example."));     // trailing dot differs: another server
    list.add(entry("port", "Host.example", 25566));
    std::vector<std::string> names;
    for (const auto& e : list.servers) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "case", "dot", "port"}));
}

TEST(ServerList, RemoveShiftsLaterEntries) {
    ServerList list{{entry("a", "1"), entry("b", "2"), entry("c", "3")}};
    EXPECT_EQ(list.remove(3), std::nullopt);
    EXPECT_EQ(list.servers.size(), 3u);
    auto removed = list.remove(0);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->name, "a");
    EXPECT_EQ(list.servers, (std::vector<ServerEntry>{entry("b", "2"), entry("c", "3")}));
}

TEST(DescriptionText, FlattensTextComponents) {
    struct Case {
        const char* name;
        const char* json;
        const char* want;
    };
    const Case cases[] = {
        {"string kept as found", R"("  §aHello ")", "  §aHello "},
        {"text then extra", R"({"text": "A", "extra": ["B", {"text": "C"}]})", "ABC"},
        {"nested extra", R"({"text": "A", "extra": [{"text": "B", "extra": [{"text": "C"}]}, "D"]})", "ABCD"},
        {"array", R"(["A", {"text": "B"}, ["C"]])", "ABC"},
        {"empty array", "[]", ""},
        {"text not a string", R"({"text": 5, "extra": ["B"]})", "B"},
        {"no text", R"({"extra": ["B"]})", "B"},
        {"extra not an array", R"({"text": "A", "extra": "B"})", "A"},
        {"other keys ignored", R"({"translate": "x", "with": ["y"], "text": "A"})", "A"},
        {"null", "null", ""},
        {"number", "5", ""},
        {"boolean", "true", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = json::parse(c.json);
        ASSERT_TRUE(value) << value.error().message();
        EXPECT_EQ(description_text(*value), c.want);
    }
}

TEST(PingLine, SuccessAndFailureForms) {
    const ServerEntry lobby = entry("lobby", "127.0.0.1");
    protocol::StatusResult full{{json::Value("Hi"), protocol::Players{20, 3}, protocol::Version{"1.21.1", 767}, {}, {}},
                                42};
    EXPECT_EQ(ping_line(lobby, {0, full}), "[0] lobby | 42ms | 1.21.1 | 3/20 | Hi");
    protocol::StatusResult bare{{}, 7};
    EXPECT_EQ(ping_line(lobby, {2, bare}), "[2] lobby | 7ms |  | 0/0 | ");
    // Only the outermost message is shown, not its causes.
    PingOutcome failed{1, std::unexpected(Error("status json", Error("Failed to read JSON: x")))};
    EXPECT_EQ(ping_line(lobby, failed), "[1] lobby | error: status json");
}

}  // namespace
}  // namespace quill::server
