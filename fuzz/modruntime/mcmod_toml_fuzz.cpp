// mcmod.toml over hostile text.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "modruntime/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = quill::modruntime::parse_mod_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) FUZZ_CHECK(!manifest.error().message().empty());
    return 0;
}
