/*
 * Typed reads of JSON object members and bare values, where every mismatch becomes an Error naming
 * the value's path from the root. An Object holds only a pointer to a Value it does not own plus
 * its path, so the Value must outlive every Object made from it. Each member reader first looks
 * the key up through required(), where absence is an error, or optional(), where absence or null
 * yields an empty result. It then runs the shared checks in as_string, as_integer or an inline
 * type test. Nested readers extend the path with key_path and element_path, so a failure deep in
 * the tree still names its full location.
 */
#include "platform/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/try.hpp"

namespace quill::platform::json {

namespace {

// Floats are called "a fraction", so the text 1.0, which the parser stores as a float, fails an
// integer read with "expected an integer, found a fraction".
const char* type_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::object: return "an object";
        case Value::value_t::array: return "an array";
        case Value::value_t::string: return "a string";
        case Value::value_t::boolean: return "a boolean";
        case Value::value_t::number_float: return "a fraction";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "an integer";
        default: return "a value";
    }
}

Error wrong_type(std::string_view path, const char* want, const Value& got) {
    // An empty path means the root, reported as "document", e.g. "document: expected an object,
    // found an array".
    return Error(fmt::format("{}: expected {}, found {}", path.empty() ? "document" : path, want, type_name(got)));
}

template <class T>
Result<T> as_integer(const Value& value, std::string_view path) {
    using Limits = std::numeric_limits<T>;
    // This branch must come first: is_number_integer() is also true for unsigned values, and
    // reading a large unsigned as int64 would wrap. For example, 3000000000 read as i32 exceeds
    // 2147483647 and fails as out of range.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(Limits::max())) {
            return fail("{}: integer {} out of range", path, u);
        }
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        // Only a negative value can fail here, since any non-negative int64 fits in uint64.
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return fail("{}: integer {} out of range", path, i);
            return static_cast<T>(i);
        } else {
            // The limits are widened to int64 for the comparison, so this check can never fail
            // when T is int64 itself.
            if (i < static_cast<std::int64_t>(Limits::min()) || i > static_cast<std::int64_t>(Limits::max())) {
                return fail("{}: integer {} out of range", path, i);
            }
            return static_cast<T>(i);
        }
    }
    // Floats, strings, booleans, null and containers all end here as type errors.
    return std::unexpected(wrong_type(path, "an integer", value));
}

}  // namespace

Result<Object> Object::of(const Value& value, std::string path) {
    // The Object keeps the address of `value`, not a copy.
    if (!value.is_object()) return std::unexpected(wrong_type(path, "an object", value));
    return Object(&value, std::move(path));
}

std::string Object::key_path(std::string_view key) const {
    // A key at the root has no leading dot: "id" at the root, "a.id" inside member "a".
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string Object::element_path(std::string_view key, std::size_t index) const {
    return fmt::format("{}[{}]", key_path(key), index);
}

bool Object::has(std::string_view key) const { return find(key) != nullptr; }

const Value* Object::find(std::string_view key) const {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

namespace {

Error missing(const Object& o, std::string_view key) {
    return Error(fmt::format("missing key \"{}\"", o.key_path(key)));
}

// Looks up a required member.
Result<const Value*> required(const Object& o, std::string_view key) {
    const Value* v = o.find(key);
    if (v == nullptr) return std::unexpected(missing(o, key));
    return v;
}

// Looks up an optional member; a JSON null counts as absent.
const Value* optional(const Object& o, std::string_view key) {
    const Value* v = o.find(key);
    // A null member counts as absent in every optional_ reader, so {"x": null} yields an empty
    // result rather than a type error.
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

Result<std::string> as_string(const Value& value, std::string_view path) {
    if (!value.is_string()) return std::unexpected(wrong_type(path, "a string", value));
    return value.get<std::string>();
}

Result<std::int32_t> as_i32(const Value& value, std::string_view path) { return as_integer<std::int32_t>(value, path); }
Result<std::int64_t> as_i64(const Value& value, std::string_view path) { return as_integer<std::int64_t>(value, path); }
Result<std::uint64_t> as_u64(const Value& value, std::string_view path) {
    return as_integer<std::uint64_t>(value, path);
}

Result<std::string> Object::string(std::string_view key) const {
    auto v = QUILL_TRY(required(*this, key));
    return as_string(*v, key_path(key));
}

Result<std::optional<std::string>> Object::optional_string(std::string_view key) const {
    const Value* v = optional(*this, key);
    if (v == nullptr) return std::optional<std::string>{};
    auto s = QUILL_TRY(as_string(*v, key_path(key)));
    return std::optional<std::string>(std::move(s));
}

Result<bool> Object::boolean(std::string_view key) const {
    auto v = QUILL_TRY(required(*this, key));
    if (!v->is_boolean()) return std::unexpected(wrong_type(key_path(key), "a boolean", *v));
    return v->get<bool>();
}

Result<std::optional<bool>> Object::optional_boolean(std::string_view key) const {
    const Value* v = optional(*this, key);
    if (v == nullptr) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(wrong_type(key_path(key), "a boolean", *v));
    return std::optional<bool>(v->get<bool>());
}

// Each use defines a required and an optional reader that share one as_* checker, so both give the
// same range and type messages.
#define QUILL_JSON_INTEGER(NAME, TYPE, READ)                                          \
    Result<TYPE> Object::NAME(std::string_view key) const {                           \
        const Value* v = QUILL_TRY(required(*this, key));                             \
        return READ(*v, key_path(key));                                               \
    }                                                                                 \
    Result<std::optional<TYPE>> Object::optional_##NAME(std::string_view key) const { \
        const Value* v = optional(*this, key);                                        \
        if (v == nullptr) return std::optional<TYPE>{};                               \
        return std::optional<TYPE>(QUILL_TRY(READ(*v, key_path(key))));               \
    }

QUILL_JSON_INTEGER(i32, std::int32_t, as_i32)
QUILL_JSON_INTEGER(i64, std::int64_t, as_i64)
QUILL_JSON_INTEGER(u64, std::uint64_t, as_u64)
#undef QUILL_JSON_INTEGER

Result<Object> Object::object(std::string_view key) const {
    auto v = QUILL_TRY(required(*this, key));
    return Object::of(*v, key_path(key));
}

Result<std::optional<Object>> Object::optional_object(std::string_view key) const {
    const Value* v = optional(*this, key);
    if (v == nullptr) return std::optional<Object>{};
    auto o = QUILL_TRY(Object::of(*v, key_path(key)));
    // The copied Object points at the same Value as the one checked.
    return std::optional<Object>(o);
}

Result<const Value*> Object::array(std::string_view key) const {
    auto v = QUILL_TRY(required(*this, key));
    if (!v->is_array()) return std::unexpected(wrong_type(key_path(key), "an array", *v));
    return v;
}

Result<const Value*> Object::optional_array(std::string_view key) const {
    const Value* v = optional(*this, key);
    // Absent and null both succeed with nullptr, so a caller cannot tell them apart; only a
    // present non-array value fails.
    if (v == nullptr) return static_cast<const Value*>(nullptr);
    if (!v->is_array()) return std::unexpected(wrong_type(key_path(key), "an array", *v));
    return v;
}

}  // namespace quill::platform::json
