#include "platform/json_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quill::platform::json {

namespace {

constexpr std::size_t MAX_DEPTH = 512;

// nlohmann prefixes every message with "[json.exception.<kind>.<id>] "; drop it.
std::string strip_exception_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// The library's detail, without the excerpt of the text it stopped at when `quote_text` is false
// (it is the token being read, which in a file of secrets is a secret). The excerpt is the
// library's token string, which the parser hands over beside the exception.
std::string describe(const nlohmann::detail::exception& e, const std::string& token, bool quote_text) {
    std::string detail = strip_exception_prefix(e.what());
    if (quote_text) return detail;
    const std::string excerpt = "'" + token + "'";
    for (std::string_view lead : {"; last read: ", " "}) {
        if (auto at = detail.find(std::string(lead) + excerpt); at != std::string::npos) {
            detail.erase(at, lead.size() + excerpt.size());
            break;
        }
    }
    return detail;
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
        if ((keys_.size() + 1) * 2 > table_.size()) grow();
        std::size_t hash = std::hash<std::string_view>{}(key);
        std::size_t mask = table_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            std::uint32_t at = table_[i];
            if (at == 0) {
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
    explicit DomBuilder(const ParseOptions& options)
        : budget_(options.byte_bound / BYTES_PER_VALUE), max_depth_(options.max_depth),
          quote_text_(options.quote_text) {}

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
        if (!count()) return false;  // a member costs a node of its own besides its value
        auto& object = open_.back().value->template get_ref<typename Json::object_t&>();
        if constexpr (std::is_same_v<Json, Value>) {
            auto [at, inserted] = object.try_emplace(std::move(key));
            if (!inserted) return failed("duplicate key \"" + at->first + "\"");
            slot_ = &at->second;
        } else {
            if (!open_.back().keys.insert(key)) return failed("duplicate key \"" + key + "\"");
            // The keys are known to be new: append without the ordered map's linear search.
            auto& members = static_cast<typename Json::object_t::Container&>(object);
            members.emplace_back(std::move(key), Json());
            slot_ = &members.back().second;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
        return failed(describe(e, token, quote_text_));
    }

    Json& root() { return root_; }
    const std::optional<std::string>& error() const { return error_; }
    ErrorKind error_kind() const { return error_kind_; }

private:
    struct Open {
        Json* value;
        KeySet keys;  // ordered documents only
    };

    // Where the next value goes: the root, the slot of the last key, or the end of an array.
    Json* place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back().value;
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool put(Json&& value) {
        if (!count()) return false;
        place(std::move(value));
        return true;
    }

    // Counted before the value is placed, so a document over its budget stops with what it has.
    bool count() {
        if (++values_ <= budget_) return true;
        error_kind_ = ErrorKind::TooLarge;
        return failed(fmt::format("more than {} values", budget_));
    }

    // A container's children are only added while it is the innermost open one, so the
    // pointers kept here stay valid until it closes.
    bool open(Json&& container) {
        if (open_.size() >= max_depth_) return failed(fmt::format("nesting deeper than {} levels", max_depth_));
        if (!count()) return false;
        Json* at = place(std::move(container));
        open_.push_back(Open{at, {}});
        return true;
    }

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
    Json* slot_ = nullptr;
    std::uint64_t values_ = 0;
    std::uint64_t budget_;
    std::size_t max_depth_;
    bool quote_text_;
    std::optional<std::string> error_;
    ErrorKind error_kind_ = ErrorKind::Other;
};

template <class Json>
Result<Json> build(std::string_view text, const ParseOptions& options) {
    DomBuilder<Json> builder(options);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return fail(strip_exception_prefix(e.what()));
    }
    if (!ok) return fail(builder.error_kind(), builder.error().value_or("invalid JSON"));
    return std::move(builder.root());
}

}  // namespace

Result<Value> parse(std::string_view text) { return build<Value>(text, {}); }
Result<Value> parse(std::string_view text, const ParseOptions& options) { return build<Value>(text, options); }

Result<Ordered> parse_ordered(std::string_view text) { return build<Ordered>(text, {}); }
Result<Ordered> parse_ordered(std::string_view text, const ParseOptions& options) {
    return build<Ordered>(text, options);
}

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
        frame.member = next_is_member_ && !object;
        next_is_member_ = false;
        open_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        const Frame& frame = open_.back();
        if (frame.member) result_.member_array_size = frame.count;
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
    bool boolean(bool value) {
        visitor_.boolean(value);
        return true;
    }
    bool number_integer(Value::number_integer_t) { return scalar(); }
    bool number_unsigned(Value::number_unsigned_t value) {
        visitor_.unsigned_number(value);
        return true;
    }
    bool number_float(Value::number_float_t, const Value::string_t&) { return scalar(); }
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

}  // namespace quill::platform::json
