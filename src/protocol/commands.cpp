#include "protocol/commands.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/try.hpp"

namespace quill::protocol {

namespace {

using P = ParserProperties;

// Checked against minecraft-data's 1.21.1 protocol.json (command_node's parser mapper and its
// properties switch).
constexpr ArgumentParser PARSERS[] = {
    {"brigadier:bool", P::None},
    {"brigadier:float", P::FloatRange},
    {"brigadier:double", P::DoubleRange},
    {"brigadier:integer", P::IntegerRange},
    {"brigadier:long", P::LongRange},
    {"brigadier:string", P::StringMode},
    {"minecraft:entity", P::Flags},
    {"minecraft:game_profile", P::None},
    {"minecraft:block_pos", P::None},
    {"minecraft:column_pos", P::None},
    {"minecraft:vec3", P::None},
    {"minecraft:vec2", P::None},
    {"minecraft:block_state", P::None},
    {"minecraft:block_predicate", P::None},
    {"minecraft:item_stack", P::None},
    {"minecraft:item_predicate", P::None},
    {"minecraft:color", P::None},
    {"minecraft:component", P::None},
    {"minecraft:style", P::None},
    {"minecraft:message", P::None},
    {"minecraft:nbt", P::None},
    {"minecraft:nbt_tag", P::None},
    {"minecraft:nbt_path", P::None},
    {"minecraft:objective", P::None},
    {"minecraft:objective_criteria", P::None},
    {"minecraft:operation", P::None},
    {"minecraft:particle", P::None},
    {"minecraft:angle", P::None},
    {"minecraft:rotation", P::None},
    {"minecraft:scoreboard_slot", P::None},
    {"minecraft:score_holder", P::Flags},
    {"minecraft:swizzle", P::None},
    {"minecraft:team", P::None},
    {"minecraft:item_slot", P::None},
    {"minecraft:item_slots", P::None},
    {"minecraft:resource_location", P::None},
    {"minecraft:function", P::None},
    {"minecraft:entity_anchor", P::None},
    {"minecraft:int_range", P::None},
    {"minecraft:float_range", P::None},
    {"minecraft:dimension", P::None},
    {"minecraft:gamemode", P::None},
    {"minecraft:time", P::MinimumInt},
    {"minecraft:resource_or_tag", P::Registry},
    {"minecraft:resource_or_tag_key", P::Registry},
    {"minecraft:resource", P::Registry},
    {"minecraft:resource_key", P::Registry},
    {"minecraft:template_mirror", P::None},
    {"minecraft:template_rotation", P::None},
    {"minecraft:heightmap", P::None},
    {"minecraft:loot_table", P::None},
    {"minecraft:loot_predicate", P::None},
    {"minecraft:loot_modifier", P::None},
    {"minecraft:uuid", P::None},
};

static_assert(PARSERS[PARSER_STRING].name == "brigadier:string");
static_assert(PARSERS[PARSER_MESSAGE].name == "minecraft:message");

constexpr std::size_t MAX_NAME = 32767;

// Reads one parser's properties as its layout says and yields the bytes they took.
Result<std::span<const std::uint8_t>> read_properties(PacketReader& reader, ParserProperties layout) {
    const auto start = reader.remaining();
    const std::size_t at = reader.position();
    auto range = [&](std::size_t width) -> Status {
        const auto flags = QUILL_TRY(reader.read_u8("range flags"));
        if ((flags & 0x01) != 0) QUILL_TRY(reader.skip(width, "minimum"));
        if ((flags & 0x02) != 0) QUILL_TRY(reader.skip(width, "maximum"));
        return {};
    };
    switch (layout) {
        case P::None: break;
        case P::FloatRange: QUILL_TRY(range(4)); break;
        case P::DoubleRange: QUILL_TRY(range(8)); break;
        case P::IntegerRange: QUILL_TRY(range(4)); break;
        case P::LongRange: QUILL_TRY(range(8)); break;
        case P::StringMode: {
            const auto mode = QUILL_TRY(reader.read_varint("string mode"));
            if (mode < 0 || mode > STRING_GREEDY) return fail(ErrorKind::Malformed, "string mode {}", mode);
            break;
        }
        case P::Flags: QUILL_TRY(reader.read_u8("flags")); break;
        case P::MinimumInt: QUILL_TRY(reader.read_i32("minimum")); break;
        case P::Registry: QUILL_TRY(reader.read_string_view("registry", MAX_NAME)); break;
    }
    return start.first(reader.position() - at);
}

Result<CommandNode> read_node(PacketReader& reader) {
    CommandNode node;
    const auto flags = QUILL_TRY(reader.read_u8("flags"));
    if ((flags & 0x03) == 3) return fail(ErrorKind::Malformed, "node type 3");
    node.type = static_cast<CommandNode::Type>(flags & 0x03);
    node.executable = (flags & CommandNode::EXECUTABLE) != 0;
    const auto children = QUILL_TRY(reader.read_count("child count"));
    node.children.reserve(std::min(children, RESERVE_LIMIT));
    for (std::size_t i = 0; i < children; ++i) node.children.push_back(QUILL_TRY(reader.read_varint("child")));
    if ((flags & CommandNode::HAS_REDIRECT) != 0) node.redirect = QUILL_TRY(reader.read_varint("redirect"));
    if (node.type == CommandNode::Type::Root) return node;
    node.name = QUILL_TRY(reader.read_string("name", MAX_NAME));
    if (node.type == CommandNode::Type::Argument) {
        node.parser = QUILL_TRY(reader.read_varint("parser"));
        if (node.parser < 0 || static_cast<std::size_t>(node.parser) >= std::size(PARSERS)) {
            return fail(ErrorKind::Malformed, "unknown command argument parser {}", node.parser);
        }
        auto properties = QUILL_TRY(read_properties(reader, PARSERS[node.parser].properties));
        node.properties.assign(properties.begin(), properties.end());
        if ((flags & CommandNode::HAS_SUGGESTIONS) != 0) {
            node.suggestions = QUILL_TRY(reader.read_string("suggestions", MAX_NAME));
        }
    }
    return node;
}

Status check_index(std::int32_t index, std::size_t count, std::string_view what) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
        return fail(ErrorKind::Malformed, "{} {} out of range ({} nodes)", what, index, count);
    }
    return {};
}

// The end of one word from `at`: up to a space outside brackets and quotes, so a selector with
// options, NBT or a JSON component stays one argument. Nothing for an empty word.
std::optional<std::size_t> word_end(std::string_view text, std::size_t at) {
    int depth = 0;
    char quote = 0;
    std::size_t i = at;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == ' ' && depth == 0) break;
        if (c == '"' || c == '\'') quote = c;
        if (c == '[' || c == '{' || c == '(') ++depth;
        if ((c == ']' || c == '}' || c == ')') && depth > 0) --depth;
    }
    if (i == at) return std::nullopt;
    return std::min(i, text.size());
}

std::optional<std::size_t> words_end(std::string_view text, std::size_t at, int words) {
    auto end = word_end(text, at);
    for (int w = 1; w < words && end; ++w) {
        if (*end >= text.size() || text[*end] != ' ') return std::nullopt;
        end = word_end(text, *end + 1);
    }
    return end;
}

// Brigadier's quoted string: to the matching quote, backslash escaping.
std::optional<std::size_t> quoted_end(std::string_view text, std::size_t at) {
    const char quote = text[at];
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// Where an argument of `node`'s parser that starts at `at` ends.
std::optional<std::size_t> argument_end(const CommandNode& node, std::string_view text, std::size_t at) {
    switch (node.parser) {
        case PARSER_MESSAGE: return text.size();
        case PARSER_STRING: {
            PacketReader reader(node.properties);
            const auto mode = reader.read_varint("string mode").value_or(0);
            if (mode == STRING_GREEDY) return text.size();
            if (mode == STRING_QUOTABLE && (text[at] == '"' || text[at] == '\'')) return quoted_end(text, at);
            return word_end(text, at);
        }
        case 8:   // block_pos
        case 10:  // vec3
            return words_end(text, at, 3);
        case 9:   // column_pos
        case 11:  // vec2
        case 28:  // rotation
            return words_end(text, at, 2);
        default: return word_end(text, at);
    }
}

}  // namespace

std::span<const ArgumentParser> argument_parsers() { return PARSERS; }

namespace play {

Result<Commands> decode(PacketReader& reader, Tag<Commands>) {
    Commands tree;
    const auto count = QUILL_TRY(reader.read_varint("node count"));
    if (count < 0) return fail(ErrorKind::Malformed, "node count {}", count);
    if (static_cast<std::size_t>(count) > Commands::MAX_NODES) {
        return fail(ErrorKind::TooLarge, "command tree: {} nodes (at most {})", count, Commands::MAX_NODES);
    }
    const auto n = static_cast<std::size_t>(count);
    tree.nodes.reserve(std::min(n, RESERVE_LIMIT));
    for (std::size_t i = 0; i < n; ++i) {
        auto node = read_node(reader);
        if (!node) return wrap(std::move(node.error()), "command node {}", i);
        tree.nodes.push_back(std::move(*node));
    }
    tree.root = QUILL_TRY(reader.read_varint("root index"));
    QUILL_TRY(check_index(tree.root, n, "root"));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& node = tree.nodes[i];
        for (auto child : node.children) {
            if (auto checked = check_index(child, n, "child"); !checked) {
                return wrap(std::move(checked.error()), "command node {}", i);
            }
        }
        if (node.redirect) {
            if (auto checked = check_index(*node.redirect, n, "redirect"); !checked) {
                return wrap(std::move(checked.error()), "command node {}", i);
            }
        }
    }
    return tree;
}

PacketBuf encode(const Commands& packet) {
    PacketBuf buf;
    buf.write_varint(static_cast<std::int32_t>(packet.nodes.size()));
    for (const auto& node : packet.nodes) {
        auto flags = static_cast<std::uint8_t>(node.type);
        if (node.executable) flags |= CommandNode::EXECUTABLE;
        if (node.redirect) flags |= CommandNode::HAS_REDIRECT;
        if (node.type == CommandNode::Type::Argument && node.suggestions) flags |= CommandNode::HAS_SUGGESTIONS;
        buf.write_u8(flags);
        buf.write_varint(static_cast<std::int32_t>(node.children.size()));
        for (auto child : node.children) buf.write_varint(child);
        if (node.redirect) buf.write_varint(*node.redirect);
        if (node.type == CommandNode::Type::Root) continue;
        buf.write_string(node.name);
        if (node.type != CommandNode::Type::Argument) continue;
        buf.write_varint(node.parser);
        buf.write_bytes(node.properties);
        if (node.suggestions) buf.write_string(*node.suggestions);
    }
    buf.write_varint(packet.root);
    return buf;
}

Result<SignedChatCommand> decode(PacketReader& reader, Tag<SignedChatCommand>) {
    SignedChatCommand packet;
    packet.command = QUILL_TRY(reader.read_string("command", SignedChatCommand::MAX_LENGTH));
    packet.timestamp_ms = QUILL_TRY(reader.read_i64("timestamp"));
    packet.salt = QUILL_TRY(reader.read_i64("salt"));
    const auto count = QUILL_TRY(reader.read_count("argument count", 2 + 256));
    if (count > SignedChatCommand::MAX_ARGUMENTS) {
        return fail(ErrorKind::TooLarge, "argument count: {} (at most {})", count, SignedChatCommand::MAX_ARGUMENTS);
    }
    for (std::size_t i = 0; i < count; ++i) {
        SignedChatCommand::Argument argument;
        argument.name = QUILL_TRY(reader.read_string("argument name", SignedChatCommand::MAX_ARGUMENT_NAME));
        auto signature = QUILL_TRY(reader.read_bytes(256, "argument signature"));
        argument.signature.assign(signature.begin(), signature.end());
        packet.arguments.push_back(std::move(argument));
    }
    packet.message_count = QUILL_TRY(reader.read_varint("message count"));
    auto acknowledged = QUILL_TRY(reader.read_bytes(3, "acknowledged"));
    std::copy(acknowledged.begin(), acknowledged.end(), packet.acknowledged.begin());
    return packet;
}

PacketBuf encode(const SignedChatCommand& packet) {
    PacketBuf buf;
    buf.write_string(packet.command);
    buf.write_i64(packet.timestamp_ms);
    buf.write_i64(packet.salt);
    buf.write_varint(static_cast<std::int32_t>(packet.arguments.size()));
    for (const auto& argument : packet.arguments) {
        buf.write_string(argument.name);
        buf.write_bytes(argument.signature);
    }
    buf.write_varint(packet.message_count);
    buf.write_bytes(packet.acknowledged);
    return buf;
}

}  // namespace play

std::optional<std::vector<SignableArgument>> signable_arguments(const play::Commands& tree, std::string_view command) {
    using Type = CommandNode::Type;
    const auto& nodes = tree.nodes;
    const auto valid = [&](std::int32_t index) { return index >= 0 && static_cast<std::size_t>(index) < nodes.size(); };
    if (!valid(tree.root)) return std::nullopt;

    // A depth-first search over (node just read, where the next word starts), as the game's parser
    // tries each argument child in turn. A pair tried once is not tried again: what follows it does
    // not depend on how it was reached, so the work stays within nodes x length.
    struct Step {
        std::int32_t node;
        std::size_t at;
        std::vector<SignableArgument> arguments;
    };
    std::vector<Step> stack;
    stack.push_back({tree.root, 0, {}});
    std::unordered_set<std::uint64_t> tried;
    while (!stack.empty()) {
        Step step = std::move(stack.back());
        stack.pop_back();
        const CommandNode& reached = nodes[static_cast<std::size_t>(step.node)];
        if (step.at == command.size()) {
            if (step.node != tree.root && reached.executable) return std::move(step.arguments);
            continue;
        }
        // A redirect takes its children from its target (execute ... run goes back to the root).
        const std::int32_t source = reached.redirect && valid(*reached.redirect) ? *reached.redirect : step.node;
        const auto& children = nodes[static_cast<std::size_t>(source)].children;
        const auto next = [&](std::int32_t child, std::size_t end, std::vector<SignableArgument> arguments) {
            // Words are separated by one space, and one must follow it.
            if (end < command.size()) {
                if (command[end] != ' ' || end + 1 == command.size()) return;
                ++end;
            }
            if (!tried.insert(static_cast<std::uint64_t>(child) << 32 | end).second) return;
            stack.push_back({child, end, std::move(arguments)});
        };
        // A literal that matches is the only way on, as in the game's parser.
        bool literal = false;
        for (auto child : children) {
            if (!valid(child)) continue;
            const auto& node = nodes[static_cast<std::size_t>(child)];
            if (node.type != Type::Literal || !command.substr(step.at).starts_with(node.name)) continue;
            const std::size_t end = step.at + node.name.size();
            if (node.name.empty() || (end < command.size() && command[end] != ' ')) continue;
            next(child, end, step.arguments);
            literal = true;
            break;
        }
        if (literal) continue;
        // Pushed last first, so the first child is tried first.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (!valid(*it)) continue;
            const auto& node = nodes[static_cast<std::size_t>(*it)];
            if (node.type != Type::Argument) continue;
            const auto end = argument_end(node, command, step.at);
            if (!end) continue;
            auto arguments = step.arguments;
            if (node.parser == PARSER_MESSAGE) {
                arguments.push_back({node.name, std::string(command.substr(step.at, *end - step.at))});
            }
            next(*it, *end, std::move(arguments));
        }
    }
    return std::nullopt;
}

}  // namespace quill::protocol
