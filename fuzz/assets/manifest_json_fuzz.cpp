// The version manifest and version JSON readers over hostile text.
#include <cstdint>
#include <string_view>

#include "assets/manifest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto manifest = quill::assets::parse_manifest(text); !manifest) FUZZ_CHECK(!manifest.error().message().empty());
    if (auto version = quill::assets::parse_version_json(text); !version)
        FUZZ_CHECK(!version.error().message().empty());
    return 0;
}
