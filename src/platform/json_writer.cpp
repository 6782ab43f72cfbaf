#include "platform/json.hpp"

#include <cstdint>
#include <string>

namespace quill::platform::json {

namespace {

// The library escapes C0 controls only. DEL, the C1 controls and the bidirectional overrides
// and isolates are escaped too, so that a report shown on a terminal cannot drive it; the
// document still reads back as the same text. Such bytes occur only inside strings, and the
// dump is valid UTF-8, so a byte scan finds exactly those code points.
std::string escape_terminal_controls(std::string text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = at(i);
        if (c == 0x7F || c == 0xC2 || c == 0xE2) break;
    }
    if (i == text.size()) return text;
    std::string out(text, 0, i);
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        const unsigned char c = at(i);
        std::uint32_t cp = 0;
        std::size_t len = 1;
        if (c == 0x7F) {
            cp = 0x7F;
        } else if (c == 0xC2 && i + 1 < text.size() && at(i + 1) <= 0x9F) {
            cp = 0x80 | (at(i + 1) & 0x3F);
            len = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && at(i + 1) == 0x80 && at(i + 2) >= 0xAA && at(i + 2) <= 0xAE) {
            cp = 0x2000 | (at(i + 2) & 0x3F);
            len = 3;
        } else if (c == 0xE2 && i + 2 < text.size() && at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9) {
            cp = 0x2040 | (at(i + 2) & 0x3F);
            len = 3;
        }
        if (cp == 0) {
            out += text[i++];
            continue;
        }
        out += fmt::format("\\u{:04x}", cp);
        i += len;
    }
    return out;
}

}  // namespace

std::string pretty(const Ordered& value) {
    return escape_terminal_controls(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PrettyWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (open_.empty()) return;
    Level& level = open_.back();
    out_ += level.empty ? "\n" : ",\n";
    level.empty = false;
    out_.append(2 * open_.size(), ' ');
}

void PrettyWriter::open(char bracket, bool object) {
    before_value();
    out_ += bracket;
    open_.push_back(Level{object});
}

void PrettyWriter::close(char bracket) {
    if (!open_.back().empty) {
        out_ += '\n';
        out_.append(2 * (open_.size() - 1), ' ');
    }
    out_ += bracket;
    open_.pop_back();
}

// Strings go through the library's own escaping (UTF-8 errors replaced), one at a time.
void PrettyWriter::quoted(std::string_view text) {
    out_ += Ordered(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrettyWriter::key(std::string_view name) {
    before_value();
    quoted(name);
    out_ += ": ";
    after_key_ = true;
}

void PrettyWriter::value(std::string_view text) {
    before_value();
    quoted(text);
}

void PrettyWriter::value(std::uint64_t number) {
    before_value();
    out_ += std::to_string(number);
}

void PrettyWriter::value(bool flag) {
    before_value();
    out_ += flag ? "true" : "false";
}

std::string PrettyWriter::finish() {
    std::string text = escape_terminal_controls(std::move(out_));
    out_.clear();
    open_.clear();
    after_key_ = false;
    return text;
}

std::string compact(const Ordered& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quill::platform::json
