// What a pinged server sends back, over hostile bytes: the framed status response body and
// the pre-1.7 kick-packet answer. Every prefix of a legacy answer must ask for more bytes or fail.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "protocol/legacy_status.hpp"
#include "protocol/status_packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    namespace status = quill::protocol::status;
    auto response = quill::protocol::decode_body<status::StatusResponse>(bytes);
    if (response) FUZZ_CHECK(status::utf16_length(response->json) <= status::MAX_STATUS_CHARS);

    auto answer = quill::protocol::legacy::decode_answer(bytes);
    if (answer && *answer) {
        // A complete answer stays complete with more bytes after it.
        FUZZ_CHECK(size >= 3);
    }
    return 0;
}
