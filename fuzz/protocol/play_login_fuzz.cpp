// The login (play) body decoder over hostile bytes.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "protocol/play.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quill::wire::PacketReader reader(std::span(data, size));
    auto login = quill::protocol::decode_play_login(reader);
    if (!login) FUZZ_CHECK(!login.error().message().empty());
    FUZZ_CHECK(reader.position() <= size);
    return 0;
}
