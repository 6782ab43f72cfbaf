// Version documents over hostile text, then what an install and a launch take from them.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "install/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quill::install;
    auto version = parse_version(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!version) {
        FUZZ_CHECK(!version.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(is_safe_component(version->id));
    Environment linux_env;
    linux_env.os_version = "6.1.0-18-amd64";
    Environment windows_env;
    windows_env.os_name = "windows";
    windows_env.os_arch = "x86";
    windows_env.os_version = "10.0.19045";
    windows_env.bits = 32;
    windows_env.features = {{"has_custom_resolution", true}, {"is_demo_user", true}};
    for (const Environment* env : {&linux_env, &windows_env}) {
        auto files = library_files(*version, *env);
        if (files) {
            for (const auto& file : *files) FUZZ_CHECK(is_safe_relative_path(file.file.path));
        } else {
            FUZZ_CHECK(!files.error().message().empty());
        }
        (void)arguments_for(version->game_arguments, *env);
        (void)arguments_for(version->jvm_arguments, *env);
    }
    // A document over itself: the merge keeps every library whose key is new.
    auto merged = merge_versions(*version, *version);
    FUZZ_CHECK(merged.libraries.size() == version->libraries.size());
    return 0;
}
