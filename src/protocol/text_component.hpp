#pragma once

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

// A JSON text (the login state's disconnect reason). Text that is not JSON is shown as it is.
std::string flatten_json_text(std::string_view json);

// A network NBT text component (configuration and play disconnect reasons): a tag type byte and
// its payload, no root name. Fails with the NBT reader's messages.
Result<std::string> read_nbt_text(wire::PacketReader& reader);

// Writes `text` as the NBT text component {text: "..."} (cut to the 65535 bytes an NBT string
// holds).
void write_nbt_text(wire::PacketBuf& buf, std::string_view text);

// Text from outside made safe to show on one line (platform::safe_line).
std::string visible_text(std::string_view text);

}  // namespace quill::protocol
