/*
 * Converts chat text components between their network NBT form and JSON values, renders them to
 * plain text through a translation table, and decodes and encodes the chat-related play packets.
 * NbtToJson and write_nbt_value are the two directions of the conversion. Decoders call
 * read_nbt_component for each component field, and encoders call write_nbt_component. Renderer
 * walks a component's text, translate, keybind and extra keys, filling formats from
 * builtin_translations or from a jar's language file. Chat lines combine a chat type's decoration
 * with sender, target and content before rendering.
 */
#include <algorithm>
#include <array>
#include "protocol/chat.hpp"

#include <fmt/core.h>

#include "platform/try.hpp"
#include "protocol/play_packets.hpp"
#include "platform/zip.hpp"
#include "protocol/text_component.hpp"
#include "wire/nbt.hpp"

namespace quill::protocol {

namespace {

using platform::json::Value;
using enum wire::NbtTag;

// Reads NBT into JSON, charging every string's characters (keys included) and every number to one
// budget, so an oversized component fails before it is built.
class NbtToJson {
public:
    // reader_ is held by reference, so the converter must not outlive the reader. Each converter
    // starts with a full budget, and read_nbt_component makes a new one per component.
    explicit NbtToJson(wire::PacketReader& reader) : reader_(reader) {}

    // Nothing (std::nullopt) for the array tags, which carry no text.
    Result<std::optional<Value>> value(std::uint8_t tag, int depth) {
        // Depth is 0 at the root, and lists and compounds pass depth + 1, so nesting beyond
        // MAX_NBT_DEPTH fails as Malformed instead of recursing further.
        if (depth > wire::MAX_NBT_DEPTH) return fail(ErrorKind::Malformed, "nbt too deep");
        switch (tag) {
            case TAG_STRING: return Value(QUILL_TRY(string()));
            case TAG_BYTE: return number(QUILL_TRY(reader_.read_i8("nbt byte")));
            case TAG_SHORT: return number(QUILL_TRY(reader_.read_i16("nbt short")));
            case TAG_INT: return number(QUILL_TRY(reader_.read_i32("nbt int")));
            case TAG_LONG: return number(QUILL_TRY(reader_.read_i64("nbt long")));
            // Floats are widened so that every floating value in the JSON is a double.
            case TAG_FLOAT: return number(static_cast<double>(QUILL_TRY(reader_.read_f32("nbt float"))));
            case TAG_DOUBLE: return number(QUILL_TRY(reader_.read_f64("nbt double")));
            case TAG_LIST: return list(depth);
            case TAG_COMPOUND: return compound(depth);
            // Array tags, and any tag not handled above, go to wire::skip_nbt to move the reader
            // past them. The empty optional tells list and compound to drop that element.
            default: QUILL_TRY(wire::skip_nbt(reader_, tag)); return std::optional<Value>();
        }
    }

private:
    Status charge(std::size_t chars) {
        // budget_ counts down across the whole component. The first charge larger than what is
        // left fails as TooLarge with the reader's offset and leaves budget_ unchanged.
        if (chars > budget_) {
            return fail(ErrorKind::TooLarge, "text component longer than {} characters at offset {}", MAX_TEXT_CHARS,
                        reader_.position());
        }
        budget_ -= chars;
        return {};
    }

    Result<std::string> string() {
        const auto len = QUILL_TRY(reader_.read_u16("nbt str len"));
        const auto bytes = QUILL_TRY(reader_.read_bytes(len, "nbt str"));
        std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A string costs its UTF-16 length plus one, so even empty strings and keys use budget:
        // "ab" costs 3.
        QUILL_TRY(charge(utf16_units(text) + 1));
        return text;
    }

    template <class T>
    Result<std::optional<Value>> number(T n) {
        // Every number costs a flat 8, whatever its width.
        QUILL_TRY(charge(8));
        return Value(n);
    }

    Result<std::optional<Value>> list(int depth) {
        const auto element = QUILL_TRY(reader_.read_u8("nbt list tag"));
        const auto count = QUILL_TRY(reader_.read_i32("nbt list len"));
        if (count < 0) return fail(ErrorKind::Malformed, "nbt list len: negative count {}", count);
        Value out = Value::array();
        // An empty list, or one whose element tag is TAG_END, has no payload after the count, so
        // an empty array is returned without reading further.
        if (count == 0 || element == TAG_END) return std::optional<Value>(std::move(out));
        // Every element of a real tag takes at least one byte, so a count larger than the bytes
        // left cannot be met. It fails here before the loop starts.
        if (static_cast<std::size_t>(count) > reader_.left()) {
            return fail(ErrorKind::Truncated, "nbt list len: count {}, {} bytes left", count, reader_.left());
        }
        for (std::int32_t i = 0; i < count; ++i) {
            // Each element costs 1 on top of its content, so a long list of skipped arrays still
            // spends budget.
            QUILL_TRY(charge(1));
            if (auto item = QUILL_TRY(value(element, depth + 1))) out.push_back(std::move(*item));
        }
        return std::optional<Value>(std::move(out));
    }

    Result<std::optional<Value>> compound(int depth) {
        Value out = Value::object();
        for (;;) {
            const auto tag = QUILL_TRY(reader_.read_u8("nbt comp tag"));
            if (tag == TAG_END) return std::optional<Value>(std::move(out));
            const auto name = QUILL_TRY(string());
            // Members are read as tag, name, value until TAG_END. A repeated name overwrites the
            // earlier value, and a skipped array value adds no key.
            if (auto item = QUILL_TRY(value(tag, depth + 1))) out[name] = std::move(*item);
        }
    }

    wire::PacketReader& reader_;
    std::size_t budget_ = MAX_TEXT_CHARS;
};

void write_nbt_value(wire::PacketBuf& buf, const Value& value);

// Example: unsigned 2147483648 does not fit, so it is written as TAG_LONG, while -5 fits as
// TAG_INT. write_nbt_value makes the same choice, so the tag always matches the payload.
bool fits_int(const Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 0x7FFFFFFF;
    const auto n = value.get<std::int64_t>();
    return n >= INT32_MIN && n <= INT32_MAX;
}

// Null and any other type fall to TAG_STRING, and write_nbt_value writes those as an empty string
// to match.
std::uint8_t tag_of(const Value& value) {
    switch (value.type()) {
        case Value::value_t::object: return TAG_COMPOUND;
        case Value::value_t::array: return TAG_LIST;
        case Value::value_t::boolean: return TAG_BYTE;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return fits_int(value) ? TAG_INT : TAG_LONG;
        case Value::value_t::number_float: return TAG_DOUBLE;
        default: return TAG_STRING;
    }
}

void write_nbt_string(wire::PacketBuf& buf, std::string_view text) {
    // The length prefix is a u16, so the text is cut to 65535 bytes.
    text = text.substr(0, 0xFFFF);
    buf.write_u16(static_cast<std::uint16_t>(text.size()));
    buf.write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void write_nbt_value(wire::PacketBuf& buf, const Value& value) {
    switch (value.type()) {
        case Value::value_t::object:
            // Each member is written as its tag, its name and its payload, and TAG_END closes the
            // compound.
            for (const auto& [key, item] : value.items()) {
                buf.write_u8(tag_of(item));
                write_nbt_string(buf, key);
                write_nbt_value(buf, item);
            }
            buf.write_u8(TAG_END);
            return;
        case Value::value_t::array: {
            // Mixed lists are written as the game writes them: each element wrapped in a compound.
            buf.write_u8(TAG_COMPOUND);
            buf.write_i32(static_cast<std::int32_t>(value.size()));
            // An object is written as its own compound body. Any other value becomes a compound
            // with a single member named "", which Renderer reads back through its "" key.
            // Example: ["a", {"text":"b"}] gives two compounds, the first {"": "a"}.
            for (const auto& item : value) {
                if (item.is_object()) {
                    write_nbt_value(buf, item);
                } else {
                    buf.write_u8(tag_of(item));
                    write_nbt_string(buf, "");
                    write_nbt_value(buf, item);
                    buf.write_u8(TAG_END);
                }
            }
            return;
        }
        // A boolean goes out as TAG_BYTE 1 or 0, and NbtToJson reads it back as a number, not a
        // boolean.
        case Value::value_t::boolean: buf.write_u8(value.get<bool>() ? 1 : 0); return;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            if (fits_int(value)) {
                buf.write_i32(value.get<std::int32_t>());
            } else {
                buf.write_i64(value.get<std::int64_t>());
            }
            return;
        case Value::value_t::number_float: buf.write_f64(value.get<double>()); return;
        case Value::value_t::string: write_nbt_string(buf, value.get_ref<const std::string&>()); return;
        // Null and other types go out as an empty string, matching tag_of's TAG_STRING.
        default: write_nbt_string(buf, ""); return;
    }
}

class Renderer {
public:
    explicit Renderer(const Translations& translations) : translations_(translations) {}

    void render(const Value& value, int depth) {
        // Work is bounded as well as output: arguments that render to nothing can still be
        // referenced again and again by the formats of a language file.
        if (budget_ == 0 || steps_ == 0 || depth > wire::MAX_NBT_DEPTH) return;
        // Every call spends a step, including array and null values, so steps_ caps the total
        // number of render calls.
        --steps_;
        switch (value.type()) {
            case Value::value_t::string: append(value.get_ref<const std::string&>()); return;
            case Value::value_t::array:
                for (const auto& item : value) render(item, depth + 1);
                return;
            case Value::value_t::object: break;
            case Value::value_t::null:
            case Value::value_t::discarded: return;
            // Numbers and booleans appear as their JSON text, so 3 gives "3" and true gives
            // "true".
            default: append(value.dump()); return;
        }
        // Only one of text, translate, keybind or "" is rendered, in that order of preference, and
        // a keybind shows as its raw value. extra is rendered after it in every case.
        if (auto text = value.find("text"); text != value.end()) {
            render(*text, depth + 1);
        } else if (auto key = value.find("translate"); key != value.end() && key->is_string()) {
            // translate needs a string key, and "with" is used only when it is an array.
            const auto with = value.find("with");
            translate(key->get_ref<const std::string&>(), with != value.end() && with->is_array() ? &*with : nullptr,
                      depth);
        } else if (auto keybind = value.find("keybind"); keybind != value.end()) {
            render(*keybind, depth + 1);
        } else if (auto wrapped = value.find(""); wrapped != value.end()) {
            render(*wrapped, depth + 1);  // an element of a mixed NBT list
        }
        if (auto extra = value.find("extra"); extra != value.end()) render(*extra, depth + 1);
    }

    // The rvalue qualifier moves the text out once rendering is done, as render_component does.
    std::string take() && { return std::move(out_); }

private:
    void append(std::string_view text) {
        // Cut on a character boundary once the budget is spent.
        std::size_t take = 0, chars = 0;
        // Counts code points: a lead byte plus the continuation bytes (10xxxxxx) after it count as
        // one character. With budget_ 1, "éa" (bytes C3 A9 61) keeps two bytes, and "a" is
        // dropped.
        while (take < text.size() && chars < budget_) {
            ++take;
            while (take < text.size() && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) ++take;
            ++chars;
        }
        out_.append(text.substr(0, take));
        budget_ -= chars;
    }

    void translate(const std::string& key, const Value* with, int depth) {
        // Argument i renders one level deeper. An index past the end of with, or a missing with,
        // renders nothing.
        auto argument = [&](std::size_t i) {
            if (with != nullptr && i < with->size()) render((*with)[i], depth + 1);
        };
        const auto found = translations_.find(key);
        // An unknown key shows as the key itself, followed by each argument after a space: "a.b"
        // with [X, Y] gives "a.b X Y".
        if (found == translations_.end()) {
            append(key);
            if (with != nullptr) {
                for (std::size_t i = 0; i < with->size(); ++i) {
                    append(" ");
                    argument(i);
                }
            }
            return;
        }
        const std::string& format = found->second;
        std::size_t next = 0;
        for (std::size_t i = 0; i < format.size(); ++i) {
            // Ordinary characters, and a lone "%" at the end, are appended one at a time, so the
            // budget can cut the text inside a format.
            if (format[i] != '%' || i + 1 == format.size()) {
                append(std::string_view(format).substr(i, 1));
                continue;
            }
            if (format[i + 1] == '%') {
                append("%");
                ++i;
            } else if (format[i + 1] == 's') {
                // "%s" takes arguments in order, and next counts across the whole format.
                argument(next++);
                ++i;
            } else if (std::isdigit(static_cast<unsigned char>(format[i + 1])) && i + 3 < format.size() &&
                       format[i + 2] == '$' && format[i + 3] == 's') {
                argument(static_cast<std::size_t>(format[i + 1] - '1'));
                i += 3;
            } else {
                // For any other sequence the "%" is kept, and the next character is handled on the
                // next pass as plain text.
                append("%");
            }
        }
    }

    const Translations& translations_;
    std::size_t budget_ = MAX_TEXT_CHARS;
    // Steps are four times the character budget, so arguments that render to nothing still stop
    // after a bounded amount of work.
    std::size_t steps_ = 4 * MAX_TEXT_CHARS;
    std::string out_;
};

Result<std::optional<Value>> optional_component(PacketReader& reader, std::string_view field) {
    // A presence flag comes first and the component only when it is true. A read error is wrapped
    // with the field name.
    if (!QUILL_TRY(reader.read_bool(field))) return std::optional<Value>();
    auto component = read_nbt_component(reader);
    if (!component) return wrap(component.error(), "{}", field);
    return std::optional<Value>(std::move(*component));
}

Result<Value> component_field(PacketReader& reader, std::string_view field) {
    auto component = read_nbt_component(reader);
    if (!component) return wrap(component.error(), "{}", field);
    return component;
}

// The game's parameter ids, in its order.
constexpr std::array<const char*, 3> DECORATION_PARAMETERS = {"sender", "target", "content"};
// A decoration names each parameter at most once in practice; more is not a chat type's.
constexpr std::int32_t MAX_DECORATION_PARAMETERS = 8;

// The key is at most 32767 long, and there are 0 to 8 parameter ids, each from 0 to 2. Ids [0, 2]
// give ["sender", "content"].
Result<play::ChatDecoration> read_decoration(PacketReader& reader) {
    play::ChatDecoration decoration;
    decoration.key = QUILL_TRY(reader.read_string("translation key", 32767));
    const auto count = QUILL_TRY(reader.read_varint("parameter count"));
    if (count < 0 || count > MAX_DECORATION_PARAMETERS) {
        return fail(ErrorKind::Malformed, "parameter count {} out of range", count);
    }
    for (std::int32_t i = 0; i < count; ++i) {
        const auto id = QUILL_TRY(reader.read_varint("parameter"));
        if (id < 0 || id >= static_cast<std::int32_t>(DECORATION_PARAMETERS.size())) {
            return fail(ErrorKind::Malformed, "unknown decoration parameter {}", id);
        }
        decoration.parameters.emplace_back(DECORATION_PARAMETERS[static_cast<std::size_t>(id)]);
    }
    // The style (colour, font) is an NBT compound: read to keep the place, not shown in plain text.
    auto style = read_nbt_component(reader);
    if (!style) return wrap(style.error(), "style");
    return decoration;
}

// Names are mapped back to their ids, and a name not in the table is written as 2, the content id.
// The style goes out as an empty compound.
void write_decoration(PacketBuf& buf, const play::ChatDecoration& decoration) {
    buf.write_string(decoration.key);
    buf.write_varint(static_cast<std::int32_t>(decoration.parameters.size()));
    for (const auto& parameter : decoration.parameters) {
        auto at = std::find(DECORATION_PARAMETERS.begin(), DECORATION_PARAMETERS.end(), parameter);
        buf.write_varint(
            at == DECORATION_PARAMETERS.end() ? 2 : static_cast<std::int32_t>(at - DECORATION_PARAMETERS.begin()));
    }
    write_nbt_component(buf, Value::object());  // no style
}

Result<play::BoundChatType> read_bound_chat_type(PacketReader& reader) {
    play::BoundChatType bound;
    const auto holder = QUILL_TRY(reader.read_varint("chat type"));
    // A holder: the registry id plus one, or 0 before a chat type written out inline (its chat
    // decoration, then its narration's).
    if (holder < 0) return fail(ErrorKind::Malformed, "chat type: holder {} out of range", holder);
    // The narration decoration is read only to keep the reader aligned; only the chat decoration
    // is kept.
    if (holder == 0) {
        auto chat = read_decoration(reader);
        if (!chat) return wrap(chat.error(), "inline chat type");
        auto narration = read_decoration(reader);
        if (!narration) return wrap(narration.error(), "inline chat type narration");
        bound.inline_decoration = std::move(*chat);
    } else {
        // Example: holder 5 is registry id 4.
        bound.chat_type = holder - 1;
    }
    // The sender name is always present, while the target name is preceded by a presence flag.
    bound.sender_name = QUILL_TRY(component_field(reader, "sender name"));
    bound.target_name = QUILL_TRY(optional_component(reader, "target name"));
    return bound;
}

void write_bound_chat_type(PacketBuf& buf, const play::BoundChatType& bound) {
    // The one kept decoration is written twice, as both the chat and the narration decoration.
    if (bound.inline_decoration) {
        buf.write_varint(0);
        write_decoration(buf, *bound.inline_decoration);
        write_decoration(buf, *bound.inline_decoration);
    } else {
        buf.write_varint(bound.chat_type + 1);
    }
    write_nbt_component(buf, bound.sender_name);
    buf.write_bool(bound.target_name.has_value());
    if (bound.target_name) write_nbt_component(buf, *bound.target_name);
}

std::string visible_render(const Value& component, const Translations& translations) {
    return visible_text(render_component(component, translations));
}

// "minecraft:chat" becomes "chat"; names in other namespaces are returned unchanged.
std::string strip_namespace(std::string_view name) {
    if (name.starts_with("minecraft:")) name.remove_prefix(10);
    return std::string(name);
}

play::ChatDecoration decoration_of(const play::BoundChatType& bound, const ChatTypes& types) {
    // An inline decoration wins; otherwise the decoration is looked up by registry id through
    // ChatTypes.
    return bound.inline_decoration ? *bound.inline_decoration : types.decoration(bound.chat_type);
}

// A decorated line: the decoration's translation filled with sender, target and content.
Value decorated(const ChatTypes::Decoration& decoration, const Value& sender, const std::optional<Value>& target,
                const Value& content) {
    // Arguments follow the decoration's parameter order. A missing target becomes "", and any name
    // other than sender or target gets the content. For chat.type.text with [sender, content], the
    // result renders as "<Name> hello".
    Value with = Value::array();
    for (const auto& parameter : decoration.parameters) {
        if (parameter == "sender") {
            with.push_back(sender);
        } else if (parameter == "target") {
            with.push_back(target.value_or(Value("")));
        } else {
            with.push_back(content);
        }
    }
    return Value{{"translate", decoration.key}, {"with", std::move(with)}};
}

}  // namespace

Result<Value> read_nbt_component(wire::PacketReader& reader) {
    // Network NBT has a root tag byte and no root name. A TAG_END root, or an array root that gets
    // skipped, yields an empty string.
    const auto tag = QUILL_TRY(reader.read_u8("nbt tag"));
    if (tag == TAG_END) return Value("");
    auto value = QUILL_TRY(NbtToJson(reader).value(tag, 0));
    return value ? std::move(*value) : Value("");
}

void write_nbt_component(wire::PacketBuf& buf, const Value& component) {
    // Mirrors the read side: the root tag byte, then the payload, with no name.
    buf.write_u8(tag_of(component));
    write_nbt_value(buf, component);
}

std::string render_component(const Value& component, const Translations& translations) {
    // A new Renderer per call gives each component a full character and step budget.
    Renderer renderer(translations);
    renderer.render(component, 0);
    return std::move(renderer).take();
}

const Translations& builtin_translations() {
    // The function-local static is built once, on the first call. jar_translations starts from
    // this table, so these keys render even without a language file.
    static const Translations table = {
        {"chat.type.text", "<%s> %s"},
        {"chat.type.announcement", "[%s] %s"},
        {"chat.type.emote", "* %s %s"},
        {"chat.type.admin", "[%s: %s]"},
        {"chat.type.team.text", "%s <%s> %s"},
        {"chat.type.team.sent", "-> %s <%s> %s"},
        {"chat.type.advancement.task", "%s has made the advancement %s"},
        {"chat.type.advancement.goal", "%s has reached the goal %s"},
        {"chat.type.advancement.challenge", "%s has completed the challenge %s"},
        {"commands.message.display.incoming", "%s whispers to you: %s"},
        {"commands.message.display.outgoing", "You whisper to %s: %s"},
        {"multiplayer.player.joined", "%s joined the game"},
        {"multiplayer.player.joined.renamed", "%s (formerly known as %s) joined the game"},
        {"multiplayer.player.left", "%s left the game"},
        {"multiplayer.disconnect.kicked", "Kicked by an operator"},
        {"chat.disabled.missingProfileKey",
         "Chat disabled due to missing profile public key. Please try reconnecting."},
        {"commands.kill.success.single", "Killed %s"},
        {"commands.list.players", "There are %s of a max of %s players online: %s"},
        {"command.unknown.command", "Unknown or incomplete command, see below for error"},
        {"death.attack.generic", "%1$s died"},
        {"death.attack.genericKill", "%1$s was killed"},
        {"death.attack.player", "%1$s was slain by %2$s"},
        {"death.attack.mob", "%1$s was slain by %2$s"},
        {"death.attack.arrow", "%1$s was shot by %2$s"},
        {"death.attack.outOfWorld", "%1$s fell out of the world"},
        {"death.attack.fall", "%1$s hit the ground too hard"},
        {"death.fell.accident.generic", "%1$s fell from a high place"},
        {"death.attack.lava", "%1$s tried to swim in lava"},
        {"death.attack.inFire", "%1$s went up in flames"},
        {"death.attack.onFire", "%1$s burned to death"},
        {"death.attack.drown", "%1$s drowned"},
        {"death.attack.starve", "%1$s starved to death"},
        {"death.attack.cactus", "%1$s was pricked to death"},
        {"death.attack.explosion", "%1$s blew up"},
        {"death.attack.magic", "%1$s was killed by magic"},
    };
    return table;
}

Result<std::optional<Translations>> jar_translations(const std::filesystem::path& jar) {
    std::error_code ec;
    // exists with an error_code returns false when the check itself fails, so such a jar is
    // treated as absent: nullopt, not an error. Once the jar exists, every later failure is an
    // error.
    if (!std::filesystem::exists(jar, ec)) return std::optional<Translations>();
    auto archive = platform::zip::Archive::open(jar);
    if (!archive) return wrap(archive.error().error, "read {}", jar.string());
    constexpr std::string_view LANGUAGE_FILE = "assets/minecraft/lang/en_us.json";
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->entry(i);
        if (!entry) return wrap(entry.error(), "read {}", jar.string());
        // The decoded entry name must match the path exactly.
        if (entry->name != LANGUAGE_FILE) continue;
        // read_text checks the archive's default Budget and requires valid UTF-8.
        auto text = archive->read_text(i);
        if (!text) return wrap(text.error(), "read {} in {}", LANGUAGE_FILE, jar.string());
        auto document = platform::json::parse(*text);
        if (!document || !document->is_object()) {
            return fail("read {} in {}: not a JSON object of texts", LANGUAGE_FILE, jar.string());
        }
        Translations translations = builtin_translations();
        for (const auto& [key, value] : document->items()) {
            // Strings from the file override the built-in ones, and non-string values are ignored.
            if (value.is_string()) translations[key] = value.get<std::string>();
        }
        return std::optional<Translations>(std::move(translations));
    }
    // An archive without the language file is an error, unlike a missing jar.
    return fail("read {}: no {}", jar.string(), LANGUAGE_FILE);
}

void LastSeenTracker::add(wire::Bytes signature) {
    // Slots form a ring: tail_ marks the oldest slot, which the new signature overwrites, and
    // offset_ counts additions since the last update.
    slots_[tail_] = std::move(signature);
    tail_ = (tail_ + 1) % SIZE;
    ++offset_;
}

LastSeenTracker::Update LastSeenTracker::update() {
    Update update;
    // offset_ resets, so the next update counts only newer messages.
    update.offset = std::exchange(offset_, 0);
    for (std::size_t i = 0; i < SIZE; ++i) {
        const auto& slot = slots_[(tail_ + i) % SIZE];
        if (!slot) continue;
        // i runs from tail_, the oldest slot, to the newest. Each filled slot sets bit i % 8 of
        // byte i / 8: i = 10 sets 0x04 in byte 1. Signatures are collected in the same order, and
        // empty slots leave their bits clear.
        update.acknowledged[i / 8] = static_cast<std::uint8_t>(update.acknowledged[i / 8] | (1u << (i % 8)));
        update.signatures.push_back(*slot);
    }
    return update;
}

std::optional<std::string> chat_refusal(std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        // Byte checks come first. Any byte below 0x20, or 0x7F, anywhere refuses the message, as
        // does the two-byte UTF-8 section sign.
        if (c < 0x20 || c == 0x7F) return "chat may not hold control characters";
        if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0xA7) {
            return "chat may not hold the section sign";
        }
    }
    // Length is measured in UTF-16 units, the same unit MAX_LENGTH uses.
    if (utf16_units(message) > play::ChatMessage::MAX_LENGTH) {
        return fmt::format("a chat message has at most {} characters", play::ChatMessage::MAX_LENGTH);
    }
    return std::nullopt;
}

wire::Bytes chat_signature_input(const platform::Uuid& sender, const platform::Uuid& session, std::int32_t index,
                                 std::int64_t salt, std::int64_t timestamp_ms, std::string_view message,
                                 const std::vector<wire::Bytes>& last_seen) {
    wire::PacketBuf buf;
    // Fields are written in a fixed order, starting with the int 1. The millisecond timestamp
    // becomes whole seconds, so 1999 ms is written as 1.
    buf.write_i32(1);
    buf.write_uuid(sender);
    buf.write_uuid(session);
    buf.write_i32(index);
    buf.write_i64(salt);
    buf.write_i64(timestamp_ms / 1000);
    // The length is the message's byte count, not its character count.
    buf.write_i32(static_cast<std::int32_t>(message.size()));
    buf.write_bytes({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    buf.write_i32(static_cast<std::int32_t>(last_seen.size()));
    // Signatures are written back to back, with no length before each one.
    for (const auto& signature : last_seen) buf.write_bytes(signature);
    return buf.take();
}

ChatTypes::Decoration ChatTypes::decoration(std::int32_t id) const {
    // An id outside names_ falls back to "chat". An unknown name, "chat" included, gets
    // chat.type.text with sender and content, so "minecraft:emote_command" maps to
    // chat.type.emote.
    const std::string name = id >= 0 && static_cast<std::size_t>(id) < names_.size()
                                 ? strip_namespace(names_[static_cast<std::size_t>(id)])
                                 : std::string("chat");
    if (name == "say_command") return {"chat.type.announcement", {"sender", "content"}};
    if (name == "msg_command_incoming") return {"commands.message.display.incoming", {"sender", "content"}};
    if (name == "msg_command_outgoing") return {"commands.message.display.outgoing", {"target", "content"}};
    if (name == "team_msg_command_incoming") return {"chat.type.team.text", {"target", "sender", "content"}};
    if (name == "team_msg_command_outgoing") return {"chat.type.team.sent", {"target", "sender", "content"}};
    if (name == "emote_command") return {"chat.type.emote", {"sender", "content"}};
    return {"chat.type.text", {"sender", "content"}};
}

ChatLine chat_line(const play::SystemChat& packet, const Translations& translations) {
    // An overlay message is kind "action_bar", otherwise "system", and neither has a sender.
    return {packet.overlay ? "action_bar" : "system", "", visible_render(packet.content, translations), packet.content};
}

ChatLine chat_line(const play::PlayerChat& packet, const ChatTypes& types, const Translations& translations) {
    // Unsigned content replaces the plain message when present, and it is also the raw value the
    // line keeps.
    const Value content = packet.unsigned_content.value_or(Value(packet.message));
    const auto line = decorated(decoration_of(packet.chat_type, types), packet.chat_type.sender_name,
                                packet.chat_type.target_name, content);
    return {"player", visible_render(packet.chat_type.sender_name, translations), visible_render(line, translations),
            content};
}

ChatLine chat_line(const play::DisguisedChat& packet, const ChatTypes& types, const Translations& translations) {
    const auto line = decorated(decoration_of(packet.chat_type, types), packet.chat_type.sender_name,
                                packet.chat_type.target_name, packet.message);
    return {"disguised", visible_render(packet.chat_type.sender_name, translations), visible_render(line, translations),
            packet.message};
}

ChatLine chat_line(const play::CombatDeath& packet, const Translations& translations) {
    return {"death", "", visible_render(packet.message, translations), packet.message};
}

namespace play {

Result<SystemChat> decode(PacketReader& reader, Tag<SystemChat>) {
    SystemChat packet;
    packet.content = QUILL_TRY(component_field(reader, "content"));
    packet.overlay = QUILL_TRY(reader.read_bool("overlay"));
    return packet;
}

PacketBuf encode(const SystemChat& packet) {
    PacketBuf buf;
    write_nbt_component(buf, packet.content);
    buf.write_bool(packet.overlay);
    return buf;
}

Result<PlayerChat> decode(PacketReader& reader, Tag<PlayerChat>) {
    PlayerChat packet;
    packet.sender = QUILL_TRY(reader.read_uuid("sender"));
    packet.index = QUILL_TRY(reader.read_varint("index"));
    if (QUILL_TRY(reader.read_bool("signature"))) {
        // The signature is a fixed 256 bytes after its flag.
        auto signature = QUILL_TRY(reader.read_bytes(256, "signature"));
        packet.signature = wire::Bytes(signature.begin(), signature.end());
    }
    packet.message = QUILL_TRY(reader.read_string("message", 256));
    packet.timestamp_ms = QUILL_TRY(reader.read_i64("timestamp"));
    packet.salt = QUILL_TRY(reader.read_i64("salt"));
    const auto previous = QUILL_TRY(reader.read_varint("previous messages"));
    // At most 20 previous messages are accepted.
    if (previous < 0 || previous > 20)
        return fail(ErrorKind::Malformed, "previous messages: {} (at most 20)", previous);
    for (std::int32_t i = 0; i < previous; ++i) {
        // A message id plus one, or 0 before the whole signature.
        if (QUILL_TRY(reader.read_varint("previous message id")) == 0) {
            // The full signature is skipped, not kept.
            QUILL_TRY(reader.read_bytes(256, "previous message signature"));
        }
    }
    packet.unsigned_content = QUILL_TRY(optional_component(reader, "unsigned content"));
    packet.filter_type = QUILL_TRY(reader.read_varint("filter type"));
    if (packet.filter_type == 2) {
        const auto longs = QUILL_TRY(reader.read_varint("filter mask"));
        // The count is checked against left() / 8 before the multiply, so longs * 8 never exceeds
        // the bytes left: 3 longs is 24 bytes. The mask itself is discarded.
        if (longs < 0 || static_cast<std::size_t>(longs) > reader.left() / 8) {
            return fail(ErrorKind::Malformed, "filter mask: {} longs", longs);
        }
        QUILL_TRY(reader.read_bytes(static_cast<std::size_t>(longs) * 8, "filter mask"));
    } else if (packet.filter_type < 0 || packet.filter_type > 2) {
        return fail(ErrorKind::Malformed, "filter type {}", packet.filter_type);
    }
    packet.chat_type = QUILL_TRY(read_bound_chat_type(reader));
    return packet;
}

PacketBuf encode(const PlayerChat& packet) {
    PacketBuf buf;
    buf.write_uuid(packet.sender);
    buf.write_varint(packet.index);
    buf.write_bool(packet.signature.has_value());
    if (packet.signature) buf.write_bytes(*packet.signature);
    buf.write_string(packet.message);
    buf.write_i64(packet.timestamp_ms);
    buf.write_i64(packet.salt);
    // No previous messages are written, and the filter type is written as 0, whatever was decoded.
    buf.write_varint(0);
    buf.write_bool(packet.unsigned_content.has_value());
    if (packet.unsigned_content) write_nbt_component(buf, *packet.unsigned_content);
    buf.write_varint(0);
    write_bound_chat_type(buf, packet.chat_type);
    return buf;
}

Result<DisguisedChat> decode(PacketReader& reader, Tag<DisguisedChat>) {
    DisguisedChat packet;
    packet.message = QUILL_TRY(component_field(reader, "message"));
    packet.chat_type = QUILL_TRY(read_bound_chat_type(reader));
    return packet;
}

PacketBuf encode(const DisguisedChat& packet) {
    PacketBuf buf;
    write_nbt_component(buf, packet.message);
    write_bound_chat_type(buf, packet.chat_type);
    return buf;
}

Result<CombatDeath> decode(PacketReader& reader, Tag<CombatDeath>) {
    CombatDeath packet;
    packet.player_id = QUILL_TRY(reader.read_varint("player id"));
    packet.message = QUILL_TRY(component_field(reader, "message"));
    return packet;
}

PacketBuf encode(const CombatDeath& packet) {
    PacketBuf buf;
    buf.write_varint(packet.player_id);
    write_nbt_component(buf, packet.message);
    return buf;
}

Result<SetHealth> decode(PacketReader& reader, Tag<SetHealth>) {
    SetHealth packet;
    packet.health = QUILL_TRY(reader.read_f32("health"));
    packet.food = QUILL_TRY(reader.read_varint("food"));
    packet.saturation = QUILL_TRY(reader.read_f32("saturation"));
    return packet;
}

PacketBuf encode(const SetHealth& packet) {
    PacketBuf buf;
    buf.write_f32(packet.health);
    buf.write_varint(packet.food);
    buf.write_f32(packet.saturation);
    return buf;
}

Result<ChatCommand> decode(PacketReader& reader, Tag<ChatCommand>) {
    return ChatCommand{QUILL_TRY(reader.read_string("command", ChatCommand::MAX_LENGTH))};
}

PacketBuf encode(const ChatCommand& packet) {
    PacketBuf buf;
    buf.write_string(packet.command);
    return buf;
}

Result<ClientCommand> decode(PacketReader& reader, Tag<ClientCommand>) {
    return ClientCommand{QUILL_TRY(reader.read_varint("action"))};
}

PacketBuf encode(const ClientCommand& packet) {
    PacketBuf buf;
    buf.write_varint(packet.action);
    return buf;
}

Result<PlayerSession> decode(PacketReader& reader, Tag<PlayerSession>) {
    PlayerSession packet;
    packet.session_id = QUILL_TRY(reader.read_uuid("session id"));
    packet.expires_at_ms = QUILL_TRY(reader.read_i64("expires at"));
    packet.public_key = QUILL_TRY(reader.read_byte_array("public key"));
    // Sizes are checked after the whole array is read, and an oversized key or signature fails as
    // TooLarge.
    if (packet.public_key.size() > PlayerSession::MAX_KEY) {
        return fail(ErrorKind::TooLarge, "public key: {} bytes (at most {})", packet.public_key.size(),
                    PlayerSession::MAX_KEY);
    }
    packet.key_signature = QUILL_TRY(reader.read_byte_array("key signature"));
    if (packet.key_signature.size() > PlayerSession::MAX_KEY_SIGNATURE) {
        return fail(ErrorKind::TooLarge, "key signature: {} bytes (at most {})", packet.key_signature.size(),
                    PlayerSession::MAX_KEY_SIGNATURE);
    }
    return packet;
}

PacketBuf encode(const PlayerSession& packet) {
    PacketBuf buf;
    buf.write_uuid(packet.session_id);
    buf.write_i64(packet.expires_at_ms);
    buf.write_byte_array(packet.public_key);
    buf.write_byte_array(packet.key_signature);
    return buf;
}

Result<MessageAcknowledgement> decode(PacketReader& reader, Tag<MessageAcknowledgement>) {
    return MessageAcknowledgement{QUILL_TRY(reader.read_varint("count"))};
}

PacketBuf encode(const MessageAcknowledgement& packet) {
    PacketBuf buf;
    buf.write_varint(packet.count);
    return buf;
}

}  // namespace play

}  // namespace quill::protocol
