#include "protocol/handshake.hpp"

#include <string>

namespace quill::protocol {

namespace {

handshake::Intention intention(std::string_view host, std::uint16_t port, std::int32_t next_state) {
    return {.address = std::string(host), .port = port, .next_state = next_state};
}

}  // namespace

wire::Bytes handshake_body(std::string_view host, std::uint16_t port, std::int32_t next_state) {
    return encode(intention(host, port, next_state)).take();
}

}  // namespace quill::protocol
