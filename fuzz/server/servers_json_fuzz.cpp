// servers.json over hostile text: a list that loads also writes back and loads again.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/server_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto list = quill::server::parse_server_list(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!list) {
        FUZZ_CHECK(!list.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(quill::server::parse_server_list(quill::server::server_list_json(*list)).has_value());
    return 0;
}
