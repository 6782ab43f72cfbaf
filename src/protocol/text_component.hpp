#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {

// Chat text components as plain text: the component's own `text` (or, failing that, its
// `translate` key followed by its `with` arguments, separated by spaces), then its `extra`
// components in order; an array is its elements one after another. The result is safe to show on
// one line (platform::safe_line): control characters and bytes that are not UTF-8 become
// visible escapes.

// The most characters (UTF-16 code units) a text component from a peer may hold, in JSON or in
// NBT form.
inline constexpr std::size_t MAX_TEXT_CHARS = 262144;

// The most characters of a peer's text shown on one line: the rest is replaced by a marker
// "… (N more characters)".
inline constexpr std::size_t MAX_LINE_CHARS = 1024;

// The characters (UTF-16 code units) of UTF-8 or modified UTF-8 bytes, as the game counts a text.
std::size_t utf16_units(std::span<const std::uint8_t> bytes);
inline std::size_t utf16_units(std::string_view text) {
    return utf16_units({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// `text` cut after MAX_LINE_CHARS code points, with the marker saying how many were left out.
std::string shorten_for_line(std::string_view text);

// A JSON text (the login state's disconnect reason). Text that is not JSON is shown as it is.
std::string flatten_json_text(std::string_view json);

// A network NBT text component (configuration and play disconnect reasons): a tag type byte and
// its payload, no root name. Fails with the NBT reader's messages, or (kind TooLarge) when it
// holds more than MAX_TEXT_CHARS characters.
Result<std::string> read_nbt_text(wire::PacketReader& reader);

// Writes `text` as the NBT text component {text: "..."} (cut to the 65535 bytes an NBT string
// holds).
void write_nbt_text(wire::PacketBuf& buf, std::string_view text);

// Text from outside made safe to show on one line (platform::safe_line).
std::string visible_text(std::string_view text);

}  // namespace quill::protocol
