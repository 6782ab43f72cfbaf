/*
 * Tests the command-tree codec, the signable-argument parser and the signed chat command packet.
 * Tree bytes are built by hand from a table of argument rows, decoded with
 * decode_body<play::Commands>, checked node by node and re-encoded to the identical bytes.
 * Malformed and truncated trees must fail with a given error kind and, where pinned, a chain
 * naming the failing node. A hand-built tree with redirects, including one back to the root,
 * drives signable_arguments over many command strings. The signed chat command is encoded, decoded
 * back and checked against its argument limits.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/commands.hpp"

namespace quill::protocol {
namespace {

using Bytes = wire::Bytes;
using Type = CommandNode::Type;

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
// The length goes out as a single byte, which equals a VarInt only below 128; every name and
// suggestion in this file is shorter than that.
void append_string(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// One argument node with no children, written out field by field.
struct ArgumentRow {
    // Written as the node's name string.
    const char* name;
    // Index into argument_parsers(); the decoder picks the property layout from it.
    std::uint8_t parser;
    // Raw bytes exactly as they follow the parser id; the decoder must hand them back unchanged
    // for the round trip to hold.
    Bytes properties;
    // When set, the node's flags gain the suggestions bit and this identifier follows the
    // properties.
    std::optional<std::string> suggestions;
};

// Every property layout of the parser table, as the game's server writes it.
const ArgumentRow ARGUMENT_ROWS[] = {
    {"flag", 0, {}, std::nullopt},                                                        // brigadier:bool
    {"scale", 1, {0x03, 0x3F, 0x80, 0x00, 0x00, 0x41, 0x20, 0x00, 0x00}, std::nullopt},   // float 1..10
    {"amount", 2, {0x01, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, std::nullopt},  // double, min pi
    {"count", 3, {0x02, 0x00, 0x00, 0x00, 0x64}, std::nullopt},                           // integer, max 100
    {"seed",
     4,
     {0x03, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     std::nullopt},                                         // long, full range
    {"word", 5, {0x00}, std::nullopt},                      // string, single word
    {"text", 5, {0x02}, std::nullopt},                      // string, greedy
    {"targets", 6, {0x02}, std::nullopt},                   // entity, players only
    {"message", 19, {}, std::nullopt},                      // message
    {"holder", 30, {0x01}, std::nullopt},                   // score holder, many
    {"name", 36, {}, std::string("minecraft:ask_server")},  // function, with suggestions
    {"ticks", 42, {0x00, 0x00, 0x00, 0x01}, std::nullopt},  // time, at least 1
    {"biome", 43, {0x0C, 'm', 'i', 'n', 'e', 'c', 'r', 'a', 'f', 't', ':', 'b', 'i'}, std::nullopt},  // resource_or_tag
    {"feature", 46, {0x03, 'a', ':', 'b'}, std::nullopt},                                             // resource_key
    {"id", 53, {}, std::nullopt},  // uuid, the last id
};

// A root (node 0) with every row as its child.
Bytes tree_bytes() {
    Bytes out;
    // Node count: the root plus one node per row; the 15 rows give 16, which fits in one byte.
    out.push_back(static_cast<std::uint8_t>(std::size(ARGUMENT_ROWS) + 1));
    // Root node: type 0 with no flag bits, then its child count.
    append(out, {0x00, static_cast<std::uint8_t>(std::size(ARGUMENT_ROWS))});
    // Child indices 1 to 15, one byte each, in table order.
    for (std::size_t i = 0; i < std::size(ARGUMENT_ROWS); ++i) out.push_back(static_cast<std::uint8_t>(i + 1));
    for (const auto& row : ARGUMENT_ROWS) {
        // 0x06 is the argument type with the executable bit; 0x16 also sets 0x10, which tells the
        // decoder a suggestions identifier follows the properties.
        out.push_back(row.suggestions ? 0x16 : 0x06);  // argument, executable (, suggestions)
        // Zero children: every argument is a leaf.
        out.push_back(0x00);
        append_string(out, row.name);
        out.push_back(row.parser);
        out.insert(out.end(), row.properties.begin(), row.properties.end());
        if (row.suggestions) append_string(out, *row.suggestions);
    }
    // The root index comes after all nodes, so the decoder can only range-check it once every node
    // is read.
    out.push_back(0x00);  // root index
    return out;
}

// One tree holding every property layout at once, so a decoder that reads one byte too many or too
// few in any layout shifts every node after it.
TEST(CommandTree, DecodesEveryPropertyLayoutAndEncodesTheSameBytes) {
    const Bytes bytes = tree_bytes();
    auto tree = decode_body<play::Commands>(bytes);
    ASSERT_TRUE(tree) << tree.error().chain();
    ASSERT_EQ(tree->nodes.size(), std::size(ARGUMENT_ROWS) + 1);
    EXPECT_EQ(tree->root, 0);
    EXPECT_EQ(tree->nodes[0].type, Type::Root);
    for (std::size_t i = 0; i < std::size(ARGUMENT_ROWS); ++i) {
        const auto& row = ARGUMENT_ROWS[i];
        const auto& node = tree->nodes[i + 1];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(node.type, Type::Argument);
        EXPECT_TRUE(node.executable);
        EXPECT_EQ(node.name, row.name);
        EXPECT_EQ(node.parser, row.parser);
        // Properties compare as raw bytes, so the decoder keeps them rather than rebuilding them.
        EXPECT_EQ(node.properties, row.properties);
        EXPECT_EQ(node.suggestions, row.suggestions);
    }
    // Round trip: the encoder must reproduce the flags, properties, suggestions and root index in
    // their original order.
    EXPECT_EQ(play::encode(*tree).bytes(), bytes);
}

// Parser ids used by ARGUMENT_ROWS index this table, so with 54 entries id 53 is the last valid
// one and 54 is unknown, as the malformed cases expect.
TEST(CommandTree, TheParserTableIsThe767Registry) {
    const auto parsers = argument_parsers();
    ASSERT_EQ(parsers.size(), 54u);
    EXPECT_EQ(parsers[6].name, "minecraft:entity");
    EXPECT_EQ(parsers[30].name, "minecraft:score_holder");
    EXPECT_EQ(parsers[42].name, "minecraft:time");
    EXPECT_EQ(parsers[53].name, "minecraft:uuid");
}

// Every argument row cut short inside its properties or suggestions fails on that node, not past it.
TEST(CommandTree, PropertiesCutShortFailOnTheirNode) {
    for (const auto& row : ARGUMENT_ROWS) {
        // A row with no properties has nothing to cut; this also skips the one row with
        // suggestions.
        if (row.properties.empty()) continue;
        SCOPED_TRACE(row.name);
        // Two nodes: a root with one child, index 1, then node 1 as an executable argument with no
        // children.
        Bytes bytes = {0x02, 0x00, 0x01, 0x01, 0x06, 0x00};
        append_string(bytes, row.name);
        bytes.push_back(row.parser);
        // Drops the last property byte, so the read runs out inside node 1 with no root index
        // after it.
        bytes.insert(bytes.end(), row.properties.begin(), row.properties.end() - 1);
        auto tree = decode_body<play::Commands>(bytes);
        ASSERT_FALSE(tree);
        EXPECT_TRUE(tree.error().is(ErrorKind::Truncated)) << tree.error().chain();
        // The message names node 1, so truncation is reported on the node being read, not later as
        // a missing root index.
        EXPECT_EQ(tree.error().message(), "command node 1") << tree.error().chain();
    }
}

TEST(CommandTree, MalformedTreesAreErrors) {
    // The VarInt 0xFF 0xFF 0xFF 0xFF 0x0F sets all 32 bits and reads as -1, which the range check
    // still refuses; 0x81 0x80 0x04 is 1 + 0·128 + 4·16384 = 65537, one past the node limit,
    // refused as TooLarge.
    const struct {
        const char* name;
        Bytes bytes;
        std::string chain;
        ErrorKind kind;
    } cases[] = {
        {"child out of range",
         {0x01, 0x00, 0x01, 0x05, 0x00},
         "command node 0: child 5 out of range (1 nodes)",
         ErrorKind::Malformed},
        {"negative child",
         {0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00},
         "command node 0: child -1 out of range (1 nodes)",
         ErrorKind::Malformed},
        {"redirect out of range",
         {0x02, 0x00, 0x01, 0x01, 0x09, 0x00, 0x07, 0x01, 'x', 0x00},
         "command node 1: redirect 7 out of range (2 nodes)",
         ErrorKind::Malformed},
        {"root out of range", {0x01, 0x00, 0x00, 0x01}, "root 1 out of range (1 nodes)", ErrorKind::Malformed},
        {"unknown parser",
         {0x02, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01, 'x', 0x36, 0x00},
         "command node 1: unknown command argument parser 54",
         ErrorKind::Malformed},
        {"bad string mode",
         {0x02, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01, 'x', 0x05, 0x03, 0x00},
         "command node 1: string mode 3",
         ErrorKind::Malformed},
        {"node type 3", {0x01, 0x03, 0x00, 0x00}, "command node 0: node type 3", ErrorKind::Malformed},
        {"too many nodes", {0x81, 0x80, 0x04}, "command tree: 65537 nodes (at most 65536)", ErrorKind::TooLarge},
        {"more nodes than bytes", {0x05, 0x00, 0x00}, "", ErrorKind::Truncated},
        {"child count past the end", {0x01, 0x00, 0x7F}, "", ErrorKind::Truncated},
        {"no root index", {0x01, 0x00, 0x00}, "", ErrorKind::Truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = decode_body<play::Commands>(c.bytes);
        ASSERT_FALSE(tree);
        // An empty chain means only the kind is pinned; truncation chains are left free.
        if (!c.chain.empty()) {
            EXPECT_EQ(tree.error().chain(), c.chain);
        }
        EXPECT_TRUE(tree.error().is(c.kind)) << tree.error().chain();
    }
}

// The tree of the parsing cases, shaped like the game's: say and msg with message arguments, tell
// redirecting to msg, execute run redirecting to the root, positions, a quotable string, and a
// literal beside an argument.
play::Commands parse_tree() {
    play::Commands tree;
    auto& n = tree.nodes;
    // The root is sized in place first so its children list can name nodes pushed afterwards; the
    // trailing numbers track each push index.
    n.resize(1);
    n[0].children = {1, 3, 6, 7, 8, 10, 12, 14, 17};
    n.push_back(CommandNode::literal("say", {2}));                                // 1
    n.push_back(CommandNode::argument("message", PARSER_MESSAGE, {}, {}, true));  // 2
    n.push_back(CommandNode::literal("msg", {4}));                                // 3
    // Not executable: a target with no message after it must not parse.
    n.push_back(CommandNode::argument("targets", 6, {0x02}, {5}, false));         // 4
    n.push_back(CommandNode::argument("message", PARSER_MESSAGE, {}, {}, true));  // 5
    n.push_back(CommandNode::literal("list", {}, true));                          // 6
    n.push_back(CommandNode::literal("tell", {}));                                // 7
    // tell has no children of its own; parsing goes on among node 3's children, so tell takes
    // msg's arguments.
    n.back().redirect = 3;
    n.push_back(CommandNode::literal("execute", {9}));  // 8
    n.push_back(CommandNode::literal("run", {}));       // 9
    // A redirect to the root lets any top-level command follow run, which makes the tree cyclic.
    n.back().redirect = 0;
    n.push_back(CommandNode::literal("tp", {11}));                                              // 10
    n.push_back(CommandNode::argument("location", 10, {}, {}, true));                           // 11 vec3
    n.push_back(CommandNode::literal("note", {13}));                                            // 12
    // A greedy string swallows the rest of the line but is not a message, so it yields no signable
    // argument.
    n.push_back(CommandNode::argument("text", PARSER_STRING, {STRING_GREEDY}, {}, true));       // 13
    n.push_back(CommandNode::literal("ban", {15, 16}));                                         // 14
    // An executable literal beside the reason argument, to test which of the two wins.
    n.push_back(CommandNode::literal("all", {}, true));                                         // 15
    n.push_back(CommandNode::argument("reason", PARSER_MESSAGE, {}, {}, true));                 // 16
    n.push_back(CommandNode::literal("tag", {18}));                                             // 17
    // A quotable string with a literal child, so a quoted name containing spaces must be read as
    // one token before say.
    n.push_back(CommandNode::argument("name", PARSER_STRING, {STRING_QUOTABLE}, {19}, false));  // 18
    n.push_back(CommandNode::literal("say", {20}));                                             // 19
    n.push_back(CommandNode::argument("quote", PARSER_MESSAGE, {}, {}, true));                  // 20
    return tree;
}

TEST(CommandParsing, FindsTheMessageArgumentsTheGameSigns) {
    using Args = std::vector<SignableArgument>;
    const struct {
        const char* command;
        std::optional<Args> want;
    } cases[] = {
        {"say hi there", Args{{"message", "hi there"}}},
        {"msg Steve hello you", Args{{"message", "hello you"}}},
        {"msg @a[name=Steve, limit=1] hi", Args{{"message", "hi"}}},
        {"tell Steve hi", Args{{"message", "hi"}}},       // redirect to msg
        {"execute run say hi", Args{{"message", "hi"}}},  // redirect to the root
        {"execute run execute run msg A b", Args{{"message", "b"}}},
        {"list", Args{}},
        {"tp 1 ~2 ^3", Args{}},
        {"note any words at all", Args{}},
        {"ban all", Args{}},  // the literal wins
        {"ban everyone now", Args{{"reason", "everyone now"}}},
        {"ban all of them", std::nullopt},  // the literal, and nothing after it
        {"tag \"two words\" say ok", Args{{"quote", "ok"}}},
        {"weather clear", std::nullopt},  // not in the tree
        {"", std::nullopt},
        {"say", std::nullopt},  // not executable
        {"say ", std::nullopt},
        {"msg Steve", std::nullopt},
        {"list extra", std::nullopt},
        {"tp 1 2", std::nullopt},
        {"tag \"unclosed say ok", std::nullopt},
        {"execute run", std::nullopt},
    };
    // nullopt means the command does not reach an executable node; an empty vector means it does
    // but carries no message argument.
    const auto tree = parse_tree();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // "ban all of them" expects failure: once the literal all matches, the parser does not
        // fall back to reading all of them as a reason.
        EXPECT_EQ(signable_arguments(tree, c.command), c.want);
    }
}

// Redirects may loop (execute run goes back to the root), so a long command must cost in
// proportion to its length, not explode or recurse.
TEST(CommandParsing, ALongChainOfRedirectsStaysCheap) {
    std::string command;
    // 3000 repetitions of the 12-character prefix give 36000 characters plus "say deep", each pass
    // going back through the root.
    for (int i = 0; i < 3000; ++i) command += "execute run ";
    command += "say deep";
    EXPECT_EQ(signable_arguments(parse_tree(), command), (std::vector<SignableArgument>{{"message", "deep"}}));
}

TEST(SignedChatCommand, EncodesTheLayoutOf767) {
    play::SignedChatCommand packet;
    packet.command = "say hi";
    packet.timestamp_ms = 0x0102030405060708;
    packet.salt = -2;
    // A 256-byte signature; the expected bytes show it is written with no length prefix.
    packet.arguments = {{"message", Bytes(256, 0xAB)}};
    packet.message_count = 3;
    packet.acknowledged = {0x01, 0x00, 0x08};
    // The command with its one-byte length, the timestamp as eight big-endian bytes, the salt -2
    // as eight bytes ending in 0xFE, then the argument count 1.
    Bytes want = {0x06, 's',  'a',  'y',  ' ',  'h',  'i',  0x01, 0x02, 0x03, 0x04, 0x05,
                  0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x01};
    append_string(want, "message");
    want.insert(want.end(), 256, 0xAB);
    // The message count 3, then the acknowledged bytes written as they are.
    append(want, {0x03, 0x01, 0x00, 0x08});
    EXPECT_EQ(play::encode(packet).bytes(), want);
    auto back = decode_body<play::SignedChatCommand>(want);
    ASSERT_TRUE(back) << back.error().chain();
    // Decoding the expected bytes must give back every field, so encode and decode agree on the
    // layout.
    EXPECT_EQ(*back, packet);
}

TEST(SignedChatCommand, RefusesMoreThanEightArgumentsAndLongNames) {
    play::SignedChatCommand packet;
    // The encoder writes all nine, so the limit of eight is enforced only when decoding.
    packet.arguments.assign(9, {"a", Bytes(256, 0)});
    auto many = decode_body<play::SignedChatCommand>(play::encode(packet).bytes());
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message(), "argument count: 9 (at most 8)");
    // A 17-character name, which the decoder refuses as TooLarge.
    packet.arguments = {{"seventeen-chars-x", Bytes(256, 0)}};
    auto long_name = decode_body<play::SignedChatCommand>(play::encode(packet).bytes());
    ASSERT_FALSE(long_name);
    EXPECT_TRUE(long_name.error().is(ErrorKind::TooLarge)) << long_name.error().chain();
}

}  // namespace
}  // namespace quill::protocol
