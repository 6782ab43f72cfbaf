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
        case Value::value_t::string: return value.get<std::string>();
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
        case Value::value_t::discarded: return "";
        default: return value.dump();
    }
}

using enum wire::NbtTag;

// Flattens one NBT component, charging every character it yields (and the space before each
// translation argument) to a budget, so an oversized component fails before it is copied.
class NbtFlattener {
public:
    explicit NbtFlattener(wire::PacketReader& reader) : reader_(reader) {}

    Result<std::string> value(std::uint8_t tag, int depth) {
        if (depth > wire::MAX_NBT_DEPTH) return fail(ErrorKind::Malformed, "nbt too deep");
        const std::size_t at = reader_.position();
        switch (tag) {
            case TAG_STRING: return string();
            case TAG_COMPOUND: return compound(depth);
            case TAG_LIST: {
                std::string out;
                QUILL_TRY(list(depth + 1, [&out](std::string item) -> Status {
                    out += item;
                    return {};
                }));
                return out;
            }
            case TAG_BYTE: return number(QUILL_TRY(reader_.read_i8("nbt byte")), at);
            case TAG_SHORT: return number(QUILL_TRY(reader_.read_i16("nbt short")), at);
            case TAG_INT: return number(QUILL_TRY(reader_.read_i32("nbt int")), at);
            case TAG_LONG: return number(QUILL_TRY(reader_.read_i64("nbt long")), at);
            case TAG_FLOAT: return number(QUILL_TRY(reader_.read_f32("nbt float")), at);
            case TAG_DOUBLE: return number(QUILL_TRY(reader_.read_f64("nbt double")), at);
            default: {
                // Arrays carry no text; they are skipped whole.
                QUILL_TRY(wire::skip_nbt(reader_, tag));
                return std::string();
            }
        }
    }

private:
    // `at`: where the text that costs `chars` starts.
    Status charge(std::size_t chars, std::size_t at) {
        if (chars > budget_) {
            return fail(ErrorKind::TooLarge, "text component longer than {} characters at offset {}", MAX_TEXT_CHARS,
                        at);
        }
        budget_ -= chars;
        return {};
    }

    Result<std::string> string() {
        const auto len = QUILL_TRY(reader_.read_u16("nbt str len"));
        const std::size_t at = reader_.position();
        const auto bytes = QUILL_TRY(reader_.read_bytes(len, "nbt str"));
        QUILL_TRY(charge(utf16_units(bytes), at));
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    template <class T>
    Result<std::string> number(T value, std::size_t at) {
        std::string text = fmt::format("{}", value);
        QUILL_TRY(charge(text.size(), at));
        return text;
    }

    // A list's elements, each flattened and handed to `take` in order (which may refuse it).
    template <class Take>
    Status list(int depth, Take take) {
        const auto element = QUILL_TRY(reader_.read_u8("nbt list tag"));
        const auto count = QUILL_TRY(reader_.read_i32("nbt list len"));
        if (count < 0) {
            return fail(Error(ErrorKind::Malformed, "nbt list len",
                              Error(ErrorKind::Malformed,
                                    fmt::format("negative count {} before offset {}", count, reader_.position()))));
        }
        // Every element but End takes at least one byte; End elements carry no text.
        if (count == 0 || element == TAG_END) return {};
        if (static_cast<std::size_t>(count) > reader_.left()) {
            return fail(Error(ErrorKind::Truncated, "nbt list len",
                              Error(ErrorKind::Truncated, fmt::format("count {} before offset {}, {} bytes left", count,
                                                                      reader_.position(), reader_.left()))));
        }
        for (std::int32_t i = 0; i < count; ++i) QUILL_TRY(take(QUILL_TRY(value(element, depth))));
        return {};
    }

    Result<std::string> compound(int depth) {
        Parts parts;
        for (;;) {
            const auto tag = QUILL_TRY(reader_.read_u8("nbt comp tag"));
            if (tag == TAG_END) return std::move(parts).join();
            const auto name_len = QUILL_TRY(reader_.read_u16("nbt name len"));
            const auto name_bytes = QUILL_TRY(reader_.read_bytes(name_len, "nbt name"));
            const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
            // Lists of mixed types wrap each element in a compound under the empty key.
            const bool is_text = name == "text" || name.empty();
            const bool known = is_text || name == "translate" || name == "with" || name == "extra";
            if (!known) {
                QUILL_TRY(wire::skip_nbt(reader_, tag));
                continue;
            }
            if (tag == TAG_LIST && name == "with") {
                parts.with.clear();
                QUILL_TRY(list(depth + 1, [this, &parts](std::string item) -> Status {
                    QUILL_TRY(charge(1, reader_.position()));  // the space before the argument
                    parts.with.push_back(std::move(item));
                    return {};
                }));
                continue;
            }
            if (tag == TAG_LIST && name == "extra") {
                QUILL_TRY(list(depth + 1, [&parts](std::string item) -> Status {
                    parts.extra += item;
                    return {};
                }));
                continue;
            }
            auto text = QUILL_TRY(value(tag, depth + 1));
            if (is_text) {
                parts.text = std::move(text);
            } else if (name == "translate") {
                parts.translate = std::move(text);
            } else if (name == "extra") {
                parts.extra += text;
            } else {
                QUILL_TRY(charge(1, reader_.position()));
                parts.with.push_back(std::move(text));
            }
        }
    }

    wire::PacketReader& reader_;
    std::size_t budget_ = MAX_TEXT_CHARS;
};

}  // namespace

std::string flatten_json_text(std::string_view json) {
    auto value = platform::json::parse(json);
    if (!value) return visible_text(json);
    return visible_text(flatten_json(*value));
}

Result<std::string> read_nbt_text(wire::PacketReader& reader) {
    const auto tag = QUILL_TRY(reader.read_u8("nbt tag"));
    if (tag == TAG_END) return std::string();
    auto text = QUILL_TRY(NbtFlattener(reader).value(tag, 0));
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

std::size_t utf16_units(std::span<const std::uint8_t> bytes) {
    std::size_t units = 0;
    for (std::uint8_t c : bytes) {
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

std::string visible_text(std::string_view text) { return platform::safe_line(text); }

std::string shorten_for_line(std::string_view text) {
    // Code points are counted by their lead bytes, so a cut never splits a character.
    std::size_t chars = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == MAX_LINE_CHARS) cut = i;
        ++chars;
    }
    if (chars <= MAX_LINE_CHARS) return std::string(text);
    return fmt::format("{}\u2026 ({} more characters)", text.substr(0, cut), chars - MAX_LINE_CHARS);
}

}  // namespace quill::protocol
