// The install's other documents over hostile text; the first byte picks the reader.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "install/documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quill::install;
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto index = parse_asset_index(text);
            if (!index) {
                FUZZ_CHECK(!index.error().message().empty());
                break;
            }
            for (const auto& object : index->objects) {
                FUZZ_CHECK(is_safe_relative_path(object.name));
                FUZZ_CHECK(object.hash.size() == 40);
                FUZZ_CHECK(is_safe_relative_path(asset_object_path(object.hash)));
            }
            break;
        }
        case 1: {
            auto entries = parse_runtime_manifest(text);
            if (!entries) {
                FUZZ_CHECK(!entries.error().message().empty());
                break;
            }
            for (std::size_t i = 0; i < entries->size(); ++i) {
                const auto& entry = (*entries)[i];
                FUZZ_CHECK(is_safe_relative_path(entry.path));
                FUZZ_CHECK(i == 0 || (*entries)[i - 1].path < entry.path);
                if (entry.kind == RuntimeEntry::Kind::file) FUZZ_CHECK(entry.raw.has_value());
            }
            break;
        }
        case 2: {
            auto choice = parse_runtime_list(text, "linux", "java-runtime-delta");
            if (choice) FUZZ_CHECK(choice->manifest_sha1.size() == 40);
            break;
        }
        case 3: {
            auto loader = parse_fabric_loader_list(text, "1.21.1");
            if (!loader) FUZZ_CHECK(!loader.error().message().empty());
            break;
        }
    }
    return 0;
}
