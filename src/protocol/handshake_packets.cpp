#include "protocol/handshake_packets.hpp"

namespace quill::protocol {

std::unexpected<Error> unexpected_packet(std::string_view state, std::int32_t id) {
    return fail("unexpected {} packet 0x{:02x}", state, static_cast<std::uint32_t>(id));
}

}  // namespace quill::protocol

namespace quill::protocol::handshake {

Result<Intention> decode(PacketReader& reader, Tag<Intention>) {
    Intention packet;
    auto version = reader.read_varint();
    if (!version) return fail("protocol version");
    packet.protocol_version = *version;
    auto address = reader.read_string();
    if (!address) return fail("server address");
    packet.address = std::move(*address);
    auto port = reader.read_u16();
    if (!port) return fail("server port");
    packet.port = *port;
    auto next = reader.read_varint();
    if (!next) return fail("next state");
    packet.next_state = *next;
    return packet;
}

PacketBuf encode(const Intention& packet) {
    PacketBuf buf;
    buf.write_varint(packet.protocol_version);
    buf.write_string(packet.address);
    buf.write_u16(packet.port);
    buf.write_varint(packet.next_state);
    return buf;
}

}  // namespace quill::protocol::handshake
