#pragma once

#include <cstdint>
#include <string_view>

#include "net/connection.hpp"
#include "platform/error.hpp"
#include "protocol/handshake_packets.hpp"

namespace quill::protocol {

using handshake::NEXT_STATE_LOGIN;
using handshake::NEXT_STATE_STATUS;
using handshake::PROTOCOL_VERSION;

// The handshake body: protocol version, the host text exactly as given, port, next state.
wire::Bytes handshake_body(std::string_view host, std::uint16_t port, std::int32_t next_state);

}  // namespace quill::protocol
