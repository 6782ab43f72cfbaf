// skip_nbt over hostile bytes: the first byte is the root tag type, the rest its payload.
// A success never leaves the reader past the end of the input.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "wire/nbt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    quill::wire::PacketReader r(std::span(data + 1, size - 1));
    auto s = quill::wire::skip_nbt(r, data[0]);
    if (s)
        FUZZ_CHECK(r.position() <= size - 1);
    else
        FUZZ_CHECK(!s.error().message().empty());
    return 0;
}
