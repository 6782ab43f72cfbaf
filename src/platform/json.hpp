#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace quill::platform::json {

using Value = nlohmann::json;
// Reports keep their members in field order.
using Ordered = nlohmann::ordered_json;

// Strict parse of outside JSON: duplicate keys, trailing text and nesting deeper than
// 512 levels are rejected. The error is the reader's short detail (no "Failed to read JSON").
Result<Value> parse(std::string_view text);
// As parse(), keeping every object's members in document order.
Result<Ordered> parse_ordered(std::string_view text);

// The shape of a document's root, read with the same strictness as parse() but without
// building the document (a large file costs no more memory than its keys).
struct Outline {
    bool object = false;   // the root is an object
    bool array = false;    // the root is an array
    std::size_t size = 0;  // members of an object root, elements of an array root
    // For an object root: the element count of the member named by outline()'s `array_member`,
    // when that member is an array.
    std::optional<std::size_t> member_array_size;
};
Result<Outline> outline(std::string_view text, std::string_view array_member = {});

// The events of a strict read (the same checks as parse(), the same error details), for readers
// that look at a document as it goes by instead of building it. Container events come after
// the key that names them, if any.
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void open(bool /*object*/) {}
    virtual void close() {}
    virtual void key(std::string_view /*key*/) {}
    virtual void string(std::string_view /*text*/) {}
    virtual void scalar() {}  // null, a boolean or a number not given below
    // Readers that need these values take them here; by default they are scalars like the rest.
    virtual void boolean(bool /*value*/) { scalar(); }
    virtual void unsigned_number(std::uint64_t /*value*/) { scalar(); }
};
Status walk(std::string_view text, Visitor& visitor);

// Typed access to the members of one JSON object. Unknown keys are ignored; a wrong type,
// a missing required key or an out-of-range integer is an error whose detail names the key
// with its path from the document root ("profiles[0].id").
class Object {
public:
    // Fails unless `value` is an object; `path` names it in messages ("" for the root).
    static Result<Object> of(const Value& value, std::string path = "");

    const Value& value() const { return *value_; }
    const std::string& path() const { return path_; }
    bool has(std::string_view key) const;
    // nullptr when absent.
    const Value* find(std::string_view key) const;

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::int32_t> i32(std::string_view key) const;
    Result<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
    Result<std::int64_t> i64(std::string_view key) const;
    Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    Result<Object> object(std::string_view key) const;
    Result<std::optional<Object>> optional_object(std::string_view key) const;
    // The array value itself; elements are named "key[i]" via `element_path`.
    Result<const Value*> array(std::string_view key) const;
    Result<const Value*> optional_array(std::string_view key) const;  // nullptr when absent or null

    std::string key_path(std::string_view key) const;
    std::string element_path(std::string_view key, std::size_t index) const;

private:
    Object(const Value* value, std::string path) : value_(value), path_(std::move(path)) {}
    const Value* value_;
    std::string path_;
};

// Free readers for array elements and other bare values; `path` names the value in messages.
Result<std::string> as_string(const Value& value, std::string_view path);
Result<std::int32_t> as_i32(const Value& value, std::string_view path);
Result<std::int64_t> as_i64(const Value& value, std::string_view path);
Result<std::uint64_t> as_u64(const Value& value, std::string_view path);

// Parses `text` strictly and runs `read(const Value&) -> Result<T>` over it; any failure becomes
// the single message "Failed to read JSON: " + the reader's detail.
template <class F>
auto read(std::string_view text, F&& read_value) -> decltype(read_value(std::declval<const Value&>())) {
    auto value = parse(text);
    if (!value) return fail("Failed to read JSON: " + value.error().message());
    auto out = std::forward<F>(read_value)(*value);
    if (!out) return fail("Failed to read JSON: " + out.error().message());
    return out;
}

// Report text: two-space indentation, one member per line, no trailing line break.
// Text that is not valid UTF-8 is written with U+FFFD in place of bad bytes rather than failing.
std::string pretty(const Ordered& value);

// Builds pretty()'s text of a document piece by piece, for reports too large to build as a
// tree first: the same layout, escapes and terminal safety, byte for byte. Keys and values go
// in document order; a container's members follow its begin_ and precede its end_.
class PrettyWriter {
public:
    void begin_object() { open('{', true); }
    void end_object() { close('}'); }
    void begin_array() { open('[', false); }
    void end_array() { close(']'); }
    void key(std::string_view name);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(std::uint64_t number);
    void value(bool flag);
    // The document; the writer is empty afterwards.
    std::string finish();

private:
    void before_value();
    void open(char bracket, bool object);
    void close(char bracket);
    void quoted(std::string_view text);

    std::string out_;
    struct Level {
        bool object;
        bool empty = true;
    };
    std::vector<Level> open_;
    bool after_key_ = false;
};
std::string compact(const Ordered& value);

}  // namespace quill::platform::json
