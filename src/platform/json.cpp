/*
 * Parses JSON text with nlohmann's SAX interface into one of two document types, or only outlines
 * or walks it without building anything. All three readers use the same scheme: a handler keeps a
 * stack of open containers, refuses nesting deeper than MAX_DEPTH and refuses duplicate keys with
 * a KeySet per object. Any handler failure or library exception becomes an error, with the
 * library's message prefix removed. Object wraps a parsed object together with its dotted path and
 * offers typed readers whose errors name that path. pretty() and PrettyWriter produce indented
 * output with terminal controls escaped; compact() produces a single line.
 */
#include "platform/json.hpp"

#include <cstdint>
#include <type_traits>
#include <limits>
#include <optional>
#include <string>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "platform/try.hpp"

namespace quill::platform::json {

namespace {

// Every handler refuses to open a container when this many are already open, which also bounds
// each open_ stack. The failure messages spell out 512, so they must change together with this
// value.
constexpr std::size_t MAX_DEPTH = 512;

struct ParseFailure {
    std::string detail;
};

// nlohmann prefixes every message with "[json.exception.<kind>.<id>] "; drop it.
std::string strip_exception_prefix(std::string_view what) {
    // Keeps everything after the first "] ", so "[json.exception.parse_error.101] parse error at
    // ..." becomes "parse error at ...". A message without that shape is returned whole.
    if (what.starts_with("[json.exception.")) {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// Gives the words used in wrong_type() messages. Signed and unsigned integers both read as "an
// integer", and any other library type, such as binary, falls to "a value".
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

// An empty path means the value is the root, as in "document: expected an object, found an array".
// Otherwise the path comes first, as in "a.b: expected a string, found null".
Error wrong_type(std::string_view path, const char* want, const Value& got) {
    return Error(fmt::format("{}: expected {}, found {}", path.empty() ? "document" : path, want,
                             type_name(got)));
}

// Narrows a JSON integer to T with range checks. nlohmann stores non-negative integers as unsigned
// and negative ones as signed, so each branch checks only the bounds it can cross. For T =
// int32_t, 3000000000 fails the max check in the unsigned branch. For T = uint64_t, -1 fails the
// sign check. A fraction such as 1.0 is refused as the wrong type, not rounded.
template <class T>
Result<T> as_integer(const Value& value, std::string_view path) {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(Limits::max())) {
            return fail("{}: integer {} out of range", path, u);
        }
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return fail("{}: integer {} out of range", path, i);
            return static_cast<T>(i);
        } else {
            if (i < static_cast<std::int64_t>(Limits::min()) || i > static_cast<std::int64_t>(Limits::max())) {
                return fail("{}: integer {} out of range", path, i);
            }
            return static_cast<T>(i);
        }
    }
    return std::unexpected(wrong_type(path, "an integer", value));
}

}  // namespace

namespace {

// The keys of one open object, for the duplicate check: their bytes in blocks that never
// move and an open-addressed table over them, so a member costs no allocation of its own (a
// language file's object has thousands) and growing copies no key.
class KeySet {
public:
    // False when the key is already in the set.
    bool insert(std::string_view key) {
        // Keeps the table at most half full, so probing always reaches a free slot. The first
        // insert grows the table from 0 to 16 slots; the ninth key grows it from 16 to 32, because
        // (8 + 1) * 2 > 16. Sizes stay powers of two so that `& mask` wraps the index.
        if ((keys_.size() + 1) * 2 > table_.size()) grow();
        std::size_t hash = std::hash<std::string_view>{}(key);
        std::size_t mask = table_.size() - 1;
        // Uses linear probing from the hash slot until it reaches a free slot (the key is new) or
        // an equal key. The stored hash is compared first, so most mismatches skip the byte
        // comparison.
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            std::uint32_t at = table_[i];
            if (at == 0) {
                // Slots hold index + 1 so that zero can mean free. A key's index is its insertion
                // position in keys_.
                table_[i] = static_cast<std::uint32_t>(keys_.size() + 1);
                keys_.push_back(Key{store(key), key.size(), hash});
                return true;
            }
            const Key& k = keys_[at - 1];
            if (k.hash == hash && std::string_view(k.bytes, k.length) == key) return false;
        }
    }

private:
    static constexpr std::size_t FIRST_BLOCK = 256;
    static constexpr std::size_t BLOCK = 16384;

    struct Key {
        const char* bytes;
        std::size_t length;
        std::size_t hash;
    };

    // Blocks double from FIRST_BLOCK up to BLOCK, so the many small objects stay small.
    const char* store(std::string_view key) {
        // Opens a new block when there is none or the key does not fit in what is left; the rest
        // of the old block stays unused. For example, a 256-byte block holding 250 bytes leaves 6
        // bytes free, so a 10-byte key opens a 512-byte block.
        if (blocks_.empty() || key.size() > size_ - used_) {
            size_ = blocks_.empty() ? FIRST_BLOCK : std::min(BLOCK, size_ * 2);
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(size_, key.size())));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::copy(key.begin(), key.end(), at);
        // A key longer than a block has one of its own, full: the next key starts a new one.
        used_ = key.size() > size_ ? size_ : used_ + key.size();
        return at;
    }

    // Reinserts every key from its stored hash into a table twice the size, so no key is hashed or
    // copied again. keys_ and the pointers into blocks_ stay as they are.
    void grow() {
        std::vector<std::uint32_t> table(table_.empty() ? 16 : table_.size() * 2, 0);
        std::size_t mask = table.size() - 1;
        for (std::size_t n = 0; n < keys_.size(); ++n) {
            std::size_t i = keys_[n].hash & mask;
            while (table[i] != 0) i = (i + 1) & mask;
            table[i] = static_cast<std::uint32_t>(n + 1);
        }
        table_ = std::move(table);
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t size_ = 0;  // of the last block
    std::size_t used_ = 0;  // of the last block
    std::vector<Key> keys_;
    std::vector<std::uint32_t> table_;  // index + 1 into keys_; 0 is free
};

// Builds the document from SAX events. Each value goes straight into its container, and a
// duplicate key is found by one hashed or tree lookup, so the whole read stays linear in the
// input (nlohmann's callback parser rescans the enclosing object at every nested end, and its
// ordered_json searches every key linearly on insert: both quadratic).
template <class Json>
class DomBuilder {
public:
    // Scalar events only place a value and return true, so parsing continues. A false return from
    // any handler makes sax_parse stop and return false, which build() then reports through
    // error().
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(typename Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(typename Json::number_float_t v, const typename Json::string_t&) { return put(Json(v)); }
    bool string(typename Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(typename Json::binary_t&) { return failed("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(typename Json::string_t& key) {
        // Keys arrive only inside an object, so the innermost open container is that object. The
        // key's member is created empty here and filled by the next value event through slot_.
        auto& object = open_.back().value->template get_ref<typename Json::object_t&>();
        if constexpr (std::is_same_v<Json, Value>) {
            // For Value, try_emplace both detects a duplicate and creates the member in one
            // lookup. slot_ then points at the new member's value.
            auto [at, inserted] = object.try_emplace(std::move(key));
            if (!inserted) return failed("duplicate key \"" + at->first + "\"");
            slot_ = &at->second;
        } else {
            // For ordered documents, the duplicate check goes through this object's KeySet. The
            // append may move earlier members, but slot_ is taken from the new last member and is
            // used before the next key in this object.
            if (!open_.back().keys.insert(key)) return failed("duplicate key \"" + key + "\"");
            // The keys are known to be new: append without the ordered map's linear search.
            auto& members = static_cast<typename Json::object_t::Container&>(object);
            members.emplace_back(std::move(key), Json());
            slot_ = &members.back().second;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return failed(strip_exception_prefix(e.what()));
    }

    Json& root() { return root_; }
    const std::optional<std::string>& error() const { return error_; }

private:
    struct Open {
        Json* value;
        KeySet keys;  // ordered documents only
    };

    // Where the next value goes: the root, the slot of the last key, or the end of an array.
    Json* place(Json&& value) {
        // The first value of the document becomes root_. With strict parsing, no second top-level
        // value can follow.
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back().value;
        // Arrays take values by appending. Objects take them through slot_, which key() set just
        // before, so an object member's value always follows its key.
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    // A container's children are only added while it is the innermost open one, so the
    // pointers kept here stay valid until it closes.
    bool open(Json&& container) {
        // The depth check comes before placing, so a refused container is never added. For
        // example, a 513th nested '[' fails while 512 are open.
        if (open_.size() >= MAX_DEPTH) return failed("nesting deeper than 512 levels");
        Json* at = place(std::move(container));
        open_.push_back(Open{at, {}});
        return true;
    }

    // The closed container is complete and stays where place() put it. Only its stack entry is
    // dropped, along with its KeySet for ordered objects.
    bool close() {
        open_.pop_back();
        return true;
    }

    bool failed(std::string detail) {
        error_ = std::move(detail);
        return false;
    }

    Json root_;
    std::vector<Open> open_;
    // Points at the member created by the latest key(), which is waiting for its value; it is only
    // read when the innermost container is an object.
    Json* slot_ = nullptr;
    std::optional<std::string> error_;
};

template <class Json>
Result<Json> build(std::string_view text) {
    DomBuilder<Json> builder;
    bool ok = false;
    try {
        // strict=true makes any text after the first value an error, and ignore_comments=false
        // rejects comments. Only a single standard JSON document passes.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return fail(strip_exception_prefix(e.what()));
    }
    // A false return with no recorded detail is reported as "invalid JSON".
    if (!ok) return fail(builder.error().value_or("invalid JSON"));
    return std::move(builder.root());
}

}  // namespace

// parse() and parse_ordered() differ only in the document type they build; both go through
// build().
Result<Value> parse(std::string_view text) { return build<Value>(text); }

Result<Ordered> parse_ordered(std::string_view text) { return build<Ordered>(text); }

namespace {

// SAX events for outline(): the same checks as parse()'s callback, plus counting at the root.
class OutlineReader {
public:
    explicit OutlineReader(std::string_view array_member) : array_member_(array_member) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Value::number_integer_t) { return scalar(); }
    bool number_unsigned(Value::number_unsigned_t) { return scalar(); }
    bool number_float(Value::number_float_t, const Value::string_t&) { return scalar(); }
    bool string(Value::string_t&) { return scalar(); }
    bool binary(Value::binary_t&) { return scalar(); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Each key counts as one member of its object. Only a key directly in the root object whose
    // name equals a non-empty array_member_ marks the next value. Whatever value starts next
    // clears the mark.
    bool key(Value::string_t& key) {
        Frame& frame = open_.back();
        if (!frame.keys.insert(key)) return failed("duplicate key \"" + key + "\"");
        ++frame.count;
        next_is_member_ = open_.size() == 1 && !array_member_.empty() && key == array_member_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return failed(strip_exception_prefix(e.what()));
    }

    const std::optional<std::string>& error() const { return error_; }
    const Outline& result() const { return result_; }

private:
    struct Frame {
        bool object = false;
        bool member = false;  // the root's member named `array_member_`
        std::size_t count = 0;
        KeySet keys;
    };

    // A value starts: it is one more element of an enclosing array.
    void element() {
        // Arrays count their elements here, as each value starts. Objects count their keys in
        // key() instead, so no object member is counted twice.
        if (!open_.empty() && !open_.back().object) ++open_.back().count;
    }

    bool scalar() {
        element();
        next_is_member_ = false;
        return true;
    }

    bool open(bool object) {
        if (open_.size() >= MAX_DEPTH) return failed("nesting deeper than 512 levels");
        element();
        Frame frame;
        frame.object = object;
        // The mark takes effect only when the marked value is an array; an object under that name
        // leaves member_array_size unset.
        frame.member = next_is_member_ && !object;
        next_is_member_ = false;
        open_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        const Frame& frame = open_.back();
        // For {"a":1,"items":[1,2,3]} with array_member "items", closing the array records 3.
        // Closing the root then records object = true and size = 2.
        if (frame.member) result_.member_array_size = frame.count;
        // Only the root's close fills in the shape. A scalar document never opens a frame, so its
        // result keeps the defaults.
        if (open_.size() == 1) {
            result_.object = frame.object;
            result_.array = !frame.object;
            result_.size = frame.count;
        }
        open_.pop_back();
        return true;
    }

    bool failed(std::string detail) {
        error_ = std::move(detail);
        return false;
    }

    std::string_view array_member_;
    std::vector<Frame> open_;
    bool next_is_member_ = false;
    Outline result_;
    std::optional<std::string> error_;
};

}  // namespace

Result<Outline> outline(std::string_view text, std::string_view array_member) {
    OutlineReader reader(array_member);
    bool ok = false;
    try {
        ok = Value::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return fail(strip_exception_prefix(e.what()));
    }
    if (!ok) return fail(reader.error().value_or("invalid JSON"));
    return reader.result();
}

namespace {

// Forwards SAX events to a Visitor, keeping one key set per open object for duplicates.
class VisitorAdapter {
public:
    explicit VisitorAdapter(Visitor& visitor) : visitor_(visitor) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Value::number_integer_t) { return scalar(); }
    bool number_unsigned(Value::number_unsigned_t) { return scalar(); }
    bool number_float(Value::number_float_t, const Value::string_t&) { return scalar(); }
    // Strings are the only scalars whose text reaches the visitor; every other scalar is announced
    // through scalar() without its value.
    bool string(Value::string_t& text) {
        visitor_.string(text);
        return true;
    }
    bool binary(Value::binary_t&) { return failed("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Value::string_t& key) {
        // Keys come only inside objects, whose stack entries hold a KeySet. Array entries hold
        // nullopt and cost no key storage.
        auto& keys = open_.back();
        if (!keys->insert(key)) return failed("duplicate key \"" + key + "\"");
        visitor_.key(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return failed(strip_exception_prefix(e.what()));
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    bool scalar() {
        visitor_.scalar();
        return true;
    }

    bool open(bool object) {
        if (open_.size() >= MAX_DEPTH) return failed("nesting deeper than 512 levels");
        // The depth check runs before the visitor is told, so a refused container produces no
        // open() call.
        open_.emplace_back(object ? std::optional<KeySet>(std::in_place) : std::nullopt);
        visitor_.open(object);
        return true;
    }

    bool close() {
        open_.pop_back();
        visitor_.close();
        return true;
    }

    bool failed(std::string detail) {
        error_ = std::move(detail);
        return false;
    }

    Visitor& visitor_;
    std::vector<std::optional<KeySet>> open_;
    std::optional<std::string> error_;
};

}  // namespace

// Events reach the visitor as they are parsed. On failure, the visitor may already have received
// the events for the text before the error. Success is an empty Status.
Status walk(std::string_view text, Visitor& visitor) {
    VisitorAdapter adapter(visitor);
    bool ok = false;
    try {
        ok = Value::sax_parse(text.begin(), text.end(), &adapter, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return fail(strip_exception_prefix(e.what()));
    }
    if (!ok) return fail(adapter.error().value_or("invalid JSON"));
    return {};
}

// The Object keeps a pointer to value, not a copy, so the document must outlive it and every
// Object derived from it. path names the value in later messages; an empty path means the root.
Result<Object> Object::of(const Value& value, std::string path) {
    if (!value.is_object()) return std::unexpected(wrong_type(path, "an object", value));
    return Object(&value, std::move(path));
}

std::string Object::key_path(std::string_view key) const {
    // For example, path "profile" and key "name" give "profile.name"; at the root the key stands
    // alone.
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string Object::element_path(std::string_view key, std::size_t index) const {
    // For example, key "names" and index 2 under "profile" give "profile.names[2]".
    return fmt::format("{}[{}]", key_path(key), index);
}

bool Object::has(std::string_view key) const { return find(key) != nullptr; }

const Value* Object::find(std::string_view key) const {
    // Finds null members too; the optional() helper below is where a null counts as absent.
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

namespace {

Error missing(const Object& o, std::string_view key) {
    // The message carries the full path, as in missing key "profile.name".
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
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

Result<std::string> as_string(const Value& value, std::string_view path) {
    if (!value.is_string()) return std::unexpected(wrong_type(path, "a string", value));
    return value.get<std::string>();
}

Result<std::int32_t> as_i32(const Value& value, std::string_view path) {
    return as_integer<std::int32_t>(value, path);
}
Result<std::int64_t> as_i64(const Value& value, std::string_view path) {
    return as_integer<std::int64_t>(value, path);
}
Result<std::uint64_t> as_u64(const Value& value, std::string_view path) {
    return as_integer<std::uint64_t>(value, path);
}

Result<std::string> Object::string(std::string_view key) const {
    auto v = QUILL_TRY(required(*this, key));
    return as_string(*v, key_path(key));
}

Result<std::optional<std::string>> Object::optional_string(std::string_view key) const {
    const Value* v = optional(*this, key);
    // Absent and null both give an empty optional. A present value of another type still fails
    // rather than being ignored.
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

// Each expansion defines a required reader NAME and an optional reader optional_NAME, both leaving
// range checks to READ. For example, i32 fails on 2147483648 as out of range, and optional_i32
// returns an empty optional for null.
#define QUILL_JSON_INTEGER(NAME, TYPE, READ)                                         \
    Result<TYPE> Object::NAME(std::string_view key) const {                          \
        const Value* v = QUILL_TRY(required(*this, key));                            \
        return READ(*v, key_path(key));                                              \
    }                                                                                \
    Result<std::optional<TYPE>> Object::optional_##NAME(std::string_view key) const { \
        const Value* v = optional(*this, key);                                       \
        if (v == nullptr) return std::optional<TYPE>{};                              \
        return std::optional<TYPE>(QUILL_TRY(READ(*v, key_path(key))));              \
    }

QUILL_JSON_INTEGER(i32, std::int32_t, as_i32)
QUILL_JSON_INTEGER(i64, std::int64_t, as_i64)
QUILL_JSON_INTEGER(u64, std::uint64_t, as_u64)
#undef QUILL_JSON_INTEGER

Result<Object> Object::object(std::string_view key) const {
    auto v = QUILL_TRY(required(*this, key));
    // The nested Object's path extends this one, so errors deep inside read like "a.b.c: expected
    // ...".
    return Object::of(*v, key_path(key));
}

Result<std::optional<Object>> Object::optional_object(std::string_view key) const {
    const Value* v = optional(*this, key);
    if (v == nullptr) return std::optional<Object>{};
    auto o = QUILL_TRY(Object::of(*v, key_path(key)));
    return std::optional<Object>(o);
}

// Returns a pointer into the same document as this Object, so the same lifetime rule applies.
Result<const Value*> Object::array(std::string_view key) const {
    auto v = QUILL_TRY(required(*this, key));
    if (!v->is_array()) return std::unexpected(wrong_type(key_path(key), "an array", *v));
    return v;
}

Result<const Value*> Object::optional_array(std::string_view key) const {
    const Value* v = optional(*this, key);
    // An absent or null member gives a null pointer rather than an error, so callers must test it
    // before use.
    if (v == nullptr) return static_cast<const Value*>(nullptr);
    if (!v->is_array()) return std::unexpected(wrong_type(key_path(key), "an array", *v));
    return v;
}

namespace {

// The library escapes C0 controls only. DEL, the C1 controls and the bidirectional overrides
// and isolates are escaped too, so that a report shown on a terminal cannot drive it; the
// document still reads back as the same text. Such bytes occur only inside strings, and the
// dump is valid UTF-8, so a byte scan finds exactly those code points.
std::string escape_terminal_controls(std::string text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    // A first scan looks only for the lead bytes that can start an escaped sequence. Text without
    // any of them is returned as it is.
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
        // Any other byte is copied unchanged, one at a time. This includes other sequences that
        // start with C2 or E2.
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
    // Indents by two spaces, keeps non-ASCII text as UTF-8 (ensure_ascii false) and replaces
    // invalid UTF-8 instead of throwing. The escaping then runs over the whole dump.
    return escape_terminal_controls(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PrettyWriter::before_value() {
    // Right after a key, the value follows ": " on the same line. Otherwise a container's first
    // entry gets "\n" and later entries ",\n", then two spaces per open level; top-level values
    // get nothing.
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

// The bracket goes after any separator. The new level starts empty, so its first entry gets no
// comma.
void PrettyWriter::open(char bracket, bool object) {
    before_value();
    out_ += bracket;
    open_.push_back(Level{object});
}

void PrettyWriter::close(char bracket) {
    // An empty container closes on the same line, giving {} or []. Otherwise the closer goes on
    // its own line, one level less indented than its entries, so {"a": true} comes out as "{\n
    // \"a\": true\n}".
    if (!open_.back().empty) {
        out_ += '\n';
        out_.append(2 * (open_.size() - 1), ' ');
    }
    out_ += bracket;
    open_.pop_back();
}

// Strings go through the library's own escaping (UTF-8 errors replaced), one at a time.
void PrettyWriter::quoted(std::string_view text) {
    // dump(-1) of a one-string document is just that string, quoted and escaped.
    out_ += Ordered(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrettyWriter::key(std::string_view name) {
    before_value();
    quoted(name);
    out_ += ": ";
    // The flag makes the next value or open() skip its separator and indentation. Inside objects,
    // key() and a value must therefore alternate.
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
    // Escapes terminal controls over the finished text, then resets all state so the same writer
    // can build another document.
    std::string text = escape_terminal_controls(std::move(out_));
    out_.clear();
    open_.clear();
    after_key_ = false;
    return text;
}

std::string compact(const Ordered& value) {
    // Writes a single line with invalid UTF-8 replaced as in pretty(); the terminal-control
    // escaping is not applied here.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quill::platform::json
