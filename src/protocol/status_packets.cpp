/*
 * Encodes and decodes the four status-state packets and counts a UTF-8 text's UTF-16 length. The
 * request has no body either way. The response text is read, then checked against the game's
 * character bound. The ping writes and reads one 64-bit integer. The pong decoder ignores a failed
 * read, so a short or empty body decodes with no payload instead of failing.
 */
#include "protocol/status_packets.hpp"

#include "platform/try.hpp"

namespace quill::protocol::status {

Result<StatusRequest> decode(PacketReader&, Tag<StatusRequest>) { return StatusRequest{}; }

PacketBuf encode(const StatusRequest&) { return {}; }

Result<StatusResponse> decode(PacketReader& reader, Tag<StatusResponse>) {
    auto text = QUILL_TRY(reader.read_string_view("status json string"));
    // Every UTF-16 unit takes at least one UTF-8 byte, so a text of at most 32767 bytes cannot
    // exceed the bound, and only longer texts are counted.
    if (text.size() > MAX_STATUS_CHARS && utf16_length(text) > MAX_STATUS_CHARS) {
        return fail(ErrorKind::TooLarge, "status json string longer than {} characters", MAX_STATUS_CHARS);
    }
    return StatusResponse{std::string(text)};
}

PacketBuf encode(const StatusResponse& packet) {
    PacketBuf buf;
    buf.write_string(packet.json);
    return buf;
}

Result<PingRequest> decode(PacketReader& reader, Tag<PingRequest>) {
    return PingRequest{QUILL_TRY(reader.read_i64("ping payload"))};
}

PacketBuf encode(const PingRequest& packet) {
    PacketBuf buf;
    buf.write_i64(packet.payload);
    return buf;
}

Result<PongResponse> decode(PacketReader& reader, Tag<PongResponse>) {
    auto payload = reader.read_i64("pong payload");
    return PongResponse{payload ? std::optional(*payload) : std::nullopt};
}

PacketBuf encode(const PongResponse& packet) {
    PacketBuf buf;
    if (packet.payload) buf.write_i64(*packet.payload);
    return buf;
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        // Every lead byte starts a code point; four-byte forms need a surrogate pair.
        if ((c & 0xC0) != 0x80) ++units;
        // For example, "é" (C3 A9) counts one unit, while a four-byte character (lead F0) counts
        // two: one for the lead byte and one here.
        if (c >= 0xF0) ++units;
    }
    return units;
}

}  // namespace quill::protocol::status
