// mods.toml / neoforge.mods.toml over hostile text.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mods/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = quill::mods::parse_mods_toml(std::string_view(reinterpret_cast<const char*>(data), size));
    if (manifest)
        (void)quill::mods::to_json(*manifest).dump();
    else
        FUZZ_CHECK(!manifest.error().message().empty());
    return 0;
}
