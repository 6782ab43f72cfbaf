// fabric.mod.json over hostile text.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mods/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = quill::mods::parse_fabric_mod_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (manifest)
        (void)quill::mods::to_json(*manifest).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    else
        FUZZ_CHECK(!manifest.error().message().empty());
    return 0;
}
