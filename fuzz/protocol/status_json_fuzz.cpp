// The status response JSON reader over hostile text.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto status = quill::protocol::parse_status(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!status) FUZZ_CHECK(!status.error().message().empty());
    return 0;
}
