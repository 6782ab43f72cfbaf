// decode_textures over a hostile textures property value (Base64 of JSON).
#include <cstdint>
#include <string_view>

#include "auth/skin.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto skin = quill::auth::decode_textures(std::string_view(reinterpret_cast<const char*>(data), size));
    if (skin)
        (void)quill::auth::to_json(*skin).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    else
        FUZZ_CHECK(!skin.error().message().empty());
    return 0;
}
