// UUID text parsing: anything accepted prints back in both forms, and those forms parse to
// the same value.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/uuid.hpp"

using quill::platform::Uuid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto uuid = Uuid::parse(text);
    if (!uuid) return 0;
    auto hyphenated = Uuid::parse(uuid->to_string());
    auto simple = Uuid::parse(uuid->to_simple());
    FUZZ_CHECK(hyphenated && simple);
    FUZZ_CHECK(hyphenated->bytes == uuid->bytes && simple->bytes == uuid->bytes);
    return 0;
}
