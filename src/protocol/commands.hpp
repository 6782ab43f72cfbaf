#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.hpp"

// The server's command tree and the commands whose arguments a player signs.
namespace quill::protocol {

// How an argument parser's properties follow its id in a command node.
enum class ParserProperties : std::uint8_t {
    None,
    FloatRange,    // flags byte (0x01 min, 0x02 max), then f32 min and/or max
    DoubleRange,   // the same with f64
    IntegerRange,  // the same with i32
    LongRange,     // the same with i64
    StringMode,    // VarInt: 0 single word, 1 quotable phrase, 2 greedy phrase
    Flags,         // one byte of flags (entity, score holder)
    MinimumInt,    // i32 (time: the least number of ticks)
    Registry,      // identifier of a registry (resource, resource key, resource or tag)
};

struct ArgumentParser {
    std::string_view name;
    ParserProperties properties = ParserProperties::None;
};

// The command_argument_type registry of 1.21.1 (protocol 767) in registry order: the index is the
// parser id on the wire. Later versions add and move entries.
std::span<const ArgumentParser> argument_parsers();

inline constexpr std::int32_t PARSER_STRING = 5;    // brigadier:string
inline constexpr std::int32_t PARSER_MESSAGE = 19;  // minecraft:message, the only signed argument type
inline constexpr std::int32_t STRING_GREEDY = 2;
inline constexpr std::int32_t STRING_QUOTABLE = 1;

struct CommandNode {
    enum class Type : std::uint8_t { Root = 0, Literal = 1, Argument = 2 };
    static constexpr std::uint8_t EXECUTABLE = 0x04;
    static constexpr std::uint8_t HAS_REDIRECT = 0x08;
    static constexpr std::uint8_t HAS_SUGGESTIONS = 0x10;

    Type type = Type::Root;
    bool executable = false;
    std::vector<std::int32_t> children;
    std::optional<std::int32_t> redirect;
    std::string name;  // literal and argument nodes
    std::int32_t parser = 0;
    wire::Bytes properties;  // the parser's properties as sent, checked against its layout
    std::optional<std::string> suggestions;
    friend bool operator==(const CommandNode&, const CommandNode&) = default;

    // Nodes as a server builds its tree (the demo server, tests).
    static CommandNode literal(std::string name, std::vector<std::int32_t> children, bool executable = false) {
        CommandNode node;
        node.type = Type::Literal;
        node.name = std::move(name);
        node.children = std::move(children);
        node.executable = executable;
        return node;
    }
    static CommandNode argument(std::string name, std::int32_t parser, wire::Bytes properties,
                                std::vector<std::int32_t> children, bool executable) {
        CommandNode node = literal(std::move(name), std::move(children), executable);
        node.type = Type::Argument;
        node.parser = parser;
        node.properties = std::move(properties);
        return node;
    }
};

namespace play {

// Clientbound 0x11: the commands the player may run, as a graph of nodes from `root`.
struct Commands {
    static constexpr std::int32_t ID = 0x11;
    static constexpr const char* NAME = "play commands";
    static constexpr Bound BOUND = Bound::Clientbound;
    static constexpr std::size_t MAX_NODES = 65536;
    std::vector<CommandNode> nodes;
    std::int32_t root = 0;
    friend bool operator==(const Commands&, const Commands&) = default;
};
// Fails with the node and field that do not read, "unknown command argument parser {id}", an
// index out of range, or more than MAX_NODES nodes (kind TooLarge).
Result<Commands> decode(PacketReader& reader, Tag<Commands>);
PacketBuf encode(const Commands& packet);

// Serverbound 0x05: a command with signed arguments, each signed like a chat message with the
// argument's value as its text.
struct SignedChatCommand {
    static constexpr std::int32_t ID = 0x05;
    static constexpr const char* NAME = "play signed chat command";
    static constexpr Bound BOUND = Bound::Serverbound;
    static constexpr std::size_t MAX_LENGTH = 32767;
    static constexpr std::size_t MAX_ARGUMENTS = 8;
    static constexpr std::size_t MAX_ARGUMENT_NAME = 16;
    struct Argument {
        std::string name;
        wire::Bytes signature;  // 256 bytes
        friend bool operator==(const Argument&, const Argument&) = default;
    };
    std::string command;
    std::int64_t timestamp_ms = 0;
    std::int64_t salt = 0;
    std::vector<Argument> arguments;
    std::int32_t message_count = 0;
    std::array<std::uint8_t, 3> acknowledged{};
    friend bool operator==(const SignedChatCommand&, const SignedChatCommand&) = default;
};
// Fails with "command", "timestamp", "salt", "argument count" (more than 8: TooLarge), "argument
// name", "argument signature", "message count" or "acknowledged".
Result<SignedChatCommand> decode(PacketReader& reader, Tag<SignedChatCommand>);
PacketBuf encode(const SignedChatCommand& packet);

}  // namespace play

// An argument of a command the player signs: the argument node's name and the text it took.
struct SignableArgument {
    std::string name;
    std::string value;
    friend bool operator==(const SignableArgument&, const SignableArgument&) = default;
};

// Reads `command` (without its slash) against the tree as the game's command parser does: word by
// word from the root, a literal before any argument, redirects followed, ending on an executable
// node. Yields the message arguments along the way (often none), or nothing when the command does
// not parse (the server will say why). Arguments are not checked beyond their extent: a word (with
// brackets and quotes kept together), two or three words for positions, the rest of the line for
// messages and greedy strings.
std::optional<std::vector<SignableArgument>> signable_arguments(const play::Commands& tree, std::string_view command);

}  // namespace quill::protocol
