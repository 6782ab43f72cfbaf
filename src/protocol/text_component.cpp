#include "protocol/text_component.hpp"

#include <optional>
#include <vector>

#include <fmt/core.h>

#include "platform/json.hpp"
#include "platform/safe_text.hpp"
#include "platform/try.hpp"
#include "wire/nbt.hpp"

namespace quill::protocol {

namespace {

using platform::json::Value;

// The parts of one component, joined in display order.
struct Parts {
    std::optional<std::string> text;
    std::optional<std::string> translate;
    std::vector<std::string> with;
    std::string extra;

    std::string join() && {
        std::string out;
        if (text) {
            out = std::move(*text);
        } else if (translate) {
            out = std::move(*translate);
            for (auto& arg : with) {
                out += ' ';
                out += arg;
            }
        }
        out += extra;
        return out;
    }
};

std::string flatten_json(const Value& value) {
    switch (value.type()) {
        case Value::value_t::string:
            return value.get<std::string>();
        case Value::value_t::array: {
            std::string out;
            for (const auto& element : value) out += flatten_json(element);
            return out;
        }
        case Value::value_t::object: {
            Parts parts;
            if (auto it = value.find("text"); it != value.end()) parts.text = flatten_json(*it);
            if (auto it = value.find("translate"); it != value.end()) parts.translate = flatten_json(*it);
            if (auto it = value.find("with"); it != value.end() && it->is_array()) {
                for (const auto& arg : *it) parts.with.push_back(flatten_json(arg));
            }
            if (auto it = value.find("extra"); it != value.end()) parts.extra = flatten_json(*it);
            return std::move(parts).join();
        }
        case Value::value_t::null:
        case Value::value_t::discarded:
            return "";
        default:
            return value.dump();
    }
}

using enum wire::NbtTag;

Result<std::string> read_nbt_string(wire::PacketReader& reader) {
    auto len = reader.read_u16();
    if (!len) return fail("nbt str len");
    auto bytes = reader.read_bytes(*len);
    if (!bytes) return fail("nbt str");
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<std::string> flatten_nbt(wire::PacketReader& reader, std::uint8_t tag, int depth);

// A list's elements, each flattened: a list of components or of plain values.
Result<std::vector<std::string>> flatten_nbt_list(wire::PacketReader& reader, int depth) {
    auto element = reader.read_u8();
    if (!element) return fail("nbt list tag");
    auto count = reader.read_i32();
    if (!count || *count < 0) return fail("nbt list len");
    std::vector<std::string> out;
    if (*count == 0) return out;
    // Every element but End takes at least one byte; End elements carry no text.
    if (*element == TAG_END) return out;
    if (static_cast<std::size_t>(*count) > reader.left()) return fail("nbt list len");
    for (std::int32_t i = 0; i < *count; ++i) {
        auto text = QUILL_TRY(flatten_nbt(reader, *element, depth));
        out.push_back(std::move(text));
    }
    return out;
}

Result<std::string> flatten_nbt_compound(wire::PacketReader& reader, int depth) {
    Parts parts;
    for (;;) {
        auto tag = reader.read_u8();
        if (!tag) return fail("nbt comp tag");
        if (*tag == TAG_END) return std::move(parts).join();
        auto name = read_nbt_string(reader);
        if (!name) return fail(name.error().message() == "nbt str len" ? "nbt name len" : "nbt name");
        // Lists of mixed types wrap each element in a compound under the empty key.
        const bool is_text = *name == "text" || name->empty();
        const bool known = is_text || *name == "translate" || *name == "with" || *name == "extra";
        if (!known) {
            QUILL_TRY(wire::skip_nbt(reader, *tag));
            continue;
        }
        if (*tag == TAG_LIST && (*name == "with" || *name == "extra")) {
            auto items = QUILL_TRY(flatten_nbt_list(reader, depth + 1));
            if (*name == "with") {
                parts.with = std::move(items);
            } else {
                for (auto& item : items) parts.extra += item;
            }
            continue;
        }
        auto value = QUILL_TRY(flatten_nbt(reader, *tag, depth + 1));
        if (is_text) {
            parts.text = std::move(value);
        } else if (*name == "translate") {
            parts.translate = std::move(value);
        } else if (*name == "extra") {
            parts.extra += value;
        } else {
            parts.with.push_back(std::move(value));
        }
    }
}

template <class T>
Result<std::string> number(std::optional<T> value, const char* message) {
    if (!value) return fail(message);
    return fmt::format("{}", *value);
}

Result<std::string> flatten_nbt(wire::PacketReader& reader, std::uint8_t tag, int depth) {
    if (depth > wire::MAX_NBT_DEPTH) return fail("nbt too deep");
    switch (tag) {
        case TAG_STRING:
            return read_nbt_string(reader);
        case TAG_COMPOUND:
            return flatten_nbt_compound(reader, depth);
        case TAG_LIST: {
            auto items = QUILL_TRY(flatten_nbt_list(reader, depth + 1));
            std::string out;
            for (auto& item : items) out += item;
            return out;
        }
        case TAG_BYTE: {
            auto b = reader.read_u8();
            return number(b ? std::optional<int>(static_cast<std::int8_t>(*b)) : std::nullopt, "nbt byte");
        }
        case TAG_SHORT:
            return number(reader.read_i16(), "nbt short");
        case TAG_INT:
            return number(reader.read_i32(), "nbt int");
        case TAG_LONG:
            return number(reader.read_i64(), "nbt long");
        case TAG_FLOAT:
            return number(reader.read_f32(), "nbt float");
        case TAG_DOUBLE:
            return number(reader.read_f64(), "nbt double");
        default: {
            // Arrays carry no text; they are skipped whole.
            QUILL_TRY(wire::skip_nbt(reader, tag));
            return std::string();
        }
    }
}

}  // namespace

std::string flatten_json_text(std::string_view json) {
    auto value = platform::json::parse(json);
    if (!value) return visible_text(json);
    return visible_text(flatten_json(*value));
}

Result<std::string> read_nbt_text(wire::PacketReader& reader) {
    auto tag = reader.read_u8();
    if (!tag) return fail("nbt tag");
    if (*tag == TAG_END) return std::string();
    auto text = QUILL_TRY(flatten_nbt(reader, *tag, 0));
    return visible_text(text);
}

void write_nbt_text(wire::PacketBuf& buf, std::string_view text) {
    text = text.substr(0, 0xFFFF);
    buf.write_u8(TAG_COMPOUND);
    buf.write_u8(TAG_STRING);
    buf.write_u16(4);
    buf.write_bytes({reinterpret_cast<const std::uint8_t*>("text"), 4});
    buf.write_u16(static_cast<std::uint16_t>(text.size()));
    buf.write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    buf.write_u8(TAG_END);
}

std::string visible_text(std::string_view text) { return platform::safe_line(text); }

}  // namespace quill::protocol
