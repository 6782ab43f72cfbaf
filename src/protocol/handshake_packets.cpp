#include "protocol/handshake_packets.hpp"

#include <fmt/core.h>

#include "platform/try.hpp"

namespace quill::protocol {

std::unexpected<Error> unexpected_packet(std::string_view state, std::int32_t id) {
    return fail("unexpected {} packet 0x{:02x}", state, static_cast<std::uint32_t>(id));
}

Error leftover_bytes(std::string_view name, std::int32_t id, const PacketReader& reader) {
    return reader.expect_end(fmt::format("{} packet 0x{:02x}", name, static_cast<std::uint32_t>(id))).error();
}

}  // namespace quill::protocol

namespace quill::protocol::handshake {

Result<Intention> decode(PacketReader& reader, Tag<Intention>) {
    Intention packet;
    packet.protocol_version = QUILL_TRY(reader.read_varint("protocol version"));
    packet.address = QUILL_TRY(reader.read_string("server address"));
    packet.port = QUILL_TRY(reader.read_u16("server port"));
    packet.next_state = QUILL_TRY(reader.read_varint("next state"));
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
