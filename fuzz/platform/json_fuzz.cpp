// The strict JSON reader over hostile text: it returns a value or an error, never throws or
// recurses without bound; an accepted document dumps and re-reads to the same value.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/json.hpp"

namespace json = quill::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        FUZZ_CHECK(!value.error().message().empty());
        return 0;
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
