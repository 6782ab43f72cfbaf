#include "protocol/handshake.hpp"

namespace quill::protocol {

wire::Bytes handshake_body(std::string_view host, std::uint16_t port, std::int32_t next_state) {
    wire::PacketBuf buf;
    buf.write_varint(PROTOCOL_VERSION);
    buf.write_string(host);
    buf.write_u16(port);
    buf.write_varint(next_state);
    return buf.take();
}

Status send_handshake(net::Connection& connection, std::string_view host, std::uint16_t port,
                      std::int32_t next_state) {
    // Sent with the first packet of the next state: both are written before any reply.
    connection.queue_packet(0x00, handshake_body(host, port, next_state), net::Compression::off());
    return {};
}

}  // namespace quill::protocol
