#include "protocol/status_packets.hpp"

namespace quill::protocol::status {

wire::Bytes encode(const StatusRequest&) { return {}; }

wire::Bytes encode(const StatusResponse& packet) {
    wire::PacketBuf buf;
    buf.write_string(packet.json);
    return buf.take();
}

wire::Bytes encode(const PingRequest& packet) {
    wire::PacketBuf buf;
    buf.write_i64(packet.payload);
    return buf.take();
}

wire::Bytes encode(const PongResponse& packet) {
    wire::PacketBuf buf;
    if (packet.payload) buf.write_i64(*packet.payload);
    return buf.take();
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        // Every lead byte starts a code point; four-byte forms need a surrogate pair.
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

Result<StatusResponse> decode_status_response(wire::PacketReader& reader) {
    auto text = reader.read_string();
    if (!text) return fail("status json string");
    if (text->size() > MAX_STATUS_CHARS && utf16_length(*text) > MAX_STATUS_CHARS) {
        return fail("status json string longer than {} characters", MAX_STATUS_CHARS);
    }
    return StatusResponse{std::move(*text)};
}

PongResponse decode_pong(wire::PacketReader& reader) { return PongResponse{reader.read_i64()}; }

}  // namespace quill::protocol::status
