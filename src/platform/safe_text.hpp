#pragma once

#include <string>
#include <string_view>

namespace quill::platform {

// Text from outside (server descriptions and kick reasons, names from files and web services,
// mod output) made safe to show on a terminal, so that it cannot move the cursor, clear the
// screen, set the window title or reorder what is shown:
// - C0 controls and DEL become "\x1b"-style escapes; a tab becomes a space;
// - C1 controls (U+0080-U+009F) and the bidirectional overrides and isolates (U+202A-U+202E,
//   U+2066-U+2069) become "\u009b"-style escapes;
// - a byte that does not start a valid UTF-8 sequence becomes "\xff"-style;
// - everything else, including non-ASCII letters, CJK and emoji, is kept as it is.
std::string safe_line(std::string_view text);

// As safe_line, but line breaks stay: for messages that may span several lines.
std::string safe_lines(std::string_view text);

// Whether safe_lines would give `text` back unchanged, so it can be shown without a copy.
bool is_safe_lines(std::string_view text);

}  // namespace quill::platform
