// Jar inspection, the client jar index and the block registry over a hostile ZIP archive. The
// readers take a path, so the input is written to a private temporary file first.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "assets/block_registry.hpp"
#include "assets/jar_index.hpp"
#include "fuzz_check.hpp"
#include "mods/jar.hpp"

namespace {

const std::string& jar_path() {
    static const std::string path = [] {
        auto dir = std::filesystem::temp_directory_path() / ("quill-jar-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return (dir / "input.jar").string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = jar_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);

    if (auto inspection = quill::mods::inspect_jar(path)) (void)quill::mods::to_json(*inspection).dump();
    if (auto index = quill::assets::build_jar_index(path)) (void)quill::assets::to_json(*index).dump();
    if (auto registry = quill::assets::build_block_registry(path)) (void)quill::assets::to_json(*registry).dump();
    return 0;
}
