#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/json.hpp"

// Reading a document within the byte bound it was read under: how many values its tree may
// hold, and whether an error may quote the text.
namespace quill::platform::json {

// The largest bound any document is read under (HTTP bodies, the saved lists); parse() and
// read() without options use it.
inline constexpr std::uint64_t MAX_DOCUMENT_BOUND = std::uint64_t{4} << 20;
// A parsed value costs about a hundred bytes however short its text (`{}` is two), so a tree is
// bounded by counting its values and object keys: a document may hold one per this many bytes
// of its bound. Stores check what they write against the same count.
inline constexpr std::uint64_t BYTES_PER_VALUE = 16;

struct ParseOptions {
    // The byte bound the text was read under; sets the value budget.
    std::uint64_t byte_bound = MAX_DOCUMENT_BOUND;
    // Levels of nesting allowed; reports print a kept value with two spaces per level on every
    // line, so documents that are echoed in a report take fewer.
    std::size_t max_depth = 512;
    // False for files that hold secrets: a syntax error names the line and column but never
    // the text it stopped at.
    bool quote_text = true;
};

// parse() and parse_ordered() with options: more values and keys than the budget fail
// (TooLarge) with "more than {} values".
Result<Value> parse(std::string_view text, const ParseOptions& options);
Result<Ordered> parse_ordered(std::string_view text, const ParseOptions& options);

// read() with options; the message keeps the detail's kind.
template <class F>
auto read(std::string_view text, const ParseOptions& options, F&& read_value)
    -> decltype(read_value(std::declval<const Value&>())) {
    auto value = parse(text, options);
    if (!value) return fail(Error(value.error().kind(), "Failed to read JSON: " + value.error().message()));
    auto out = std::forward<F>(read_value)(*value);
    if (!out) return fail(Error(out.error().kind(), "Failed to read JSON: " + out.error().message()));
    return out;
}

}  // namespace quill::platform::json
