#pragma once

#include <cstdint>
#include <string_view>

#include "net/connection.hpp"
#include "platform/error.hpp"

namespace quill::protocol {

inline constexpr std::int32_t PROTOCOL_VERSION = 767;
inline constexpr std::int32_t NEXT_STATE_STATUS = 1;
inline constexpr std::int32_t NEXT_STATE_LOGIN = 2;

// The handshake body: protocol version, the host text exactly as given, port, next state.
wire::Bytes handshake_body(std::string_view host, std::uint16_t port, std::int32_t next_state);

// Writes the handshake (packet 0x00, compression off) on a plain connection, in one write
// with the next packet sent (see Connection::queue_packet).
Status send_handshake(net::Connection& connection, std::string_view host, std::uint16_t port,
                      std::int32_t next_state);

}  // namespace quill::protocol
