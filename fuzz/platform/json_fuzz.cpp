// The strict JSON reader over hostile text: it returns a value or an error, never throws or
// recurses without bound; an accepted document dumps and re-reads to the same value. The
// streaming outline reader accepts and rejects exactly the same texts and counts the same.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/json.hpp"

namespace json = quill::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    auto shape = json::outline(text, "values");
    FUZZ_CHECK(shape.has_value() == value.has_value());
    if (!value) {
        FUZZ_CHECK(!value.error().message().empty());
        FUZZ_CHECK(shape.error().message() == value.error().message());
        return 0;
    }
    FUZZ_CHECK(shape->object == value->is_object() && shape->array == value->is_array());
    FUZZ_CHECK(shape->size == (value->is_structured() ? value->size() : 0));
    if (value->is_object()) {
        auto member = value->find("values");
        const bool listed = member != value->end() && member->is_array();
        FUZZ_CHECK(shape->member_array_size.has_value() == listed);
        FUZZ_CHECK(!listed || *shape->member_array_size == member->size());
    }
    // Invalid UTF-8 inside strings is the one thing dump() can refuse; replace it.
    const auto again = json::parse(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    FUZZ_CHECK(again.has_value());
    if (value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) ==
        value->dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore)) {
        FUZZ_CHECK(*again == *value);
    }
    if (value->is_object()) {
        auto object = json::Object::of(*value);
        FUZZ_CHECK(object.has_value());
        (void)object->optional_string("id");
        (void)object->i32("n");
    }
    return 0;
}
