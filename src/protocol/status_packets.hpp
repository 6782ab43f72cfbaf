#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "wire/packet.hpp"

// The packets of the status state, both directions, as pure body codecs.
namespace quill::protocol::status {

// The longest status text the game reads, in UTF-16 code units, and the most bytes its
// UTF-8 form can take (three per unit).
inline constexpr std::size_t MAX_STATUS_CHARS = 32767;
inline constexpr std::size_t MAX_STATUS_BYTES = MAX_STATUS_CHARS * 3;
// No frame of this state is longer than a status response of the longest text: id, length, text.
inline constexpr std::int32_t MAX_STATUS_FRAME_LENGTH = 1 + 3 + static_cast<std::int32_t>(MAX_STATUS_BYTES);

// The ping payload; servers echo it, the echo is not checked.
inline constexpr std::int64_t PING_PAYLOAD = 0x0123456789ABCDEF;

struct StatusRequest {  // serverbound, empty body
    static constexpr std::int32_t ID = 0x00;
};
struct StatusResponse {  // clientbound: the status JSON text
    static constexpr std::int32_t ID = 0x00;
    std::string json;
};
struct PingRequest {  // serverbound
    static constexpr std::int32_t ID = 0x01;
    std::int64_t payload = PING_PAYLOAD;
};
struct PongResponse {  // clientbound: the echoed payload, when the body holds one
    static constexpr std::int32_t ID = 0x01;
    std::optional<std::int64_t> payload;
};

wire::Bytes encode(const StatusRequest&);
wire::Bytes encode(const StatusResponse&);
wire::Bytes encode(const PingRequest&);
wire::Bytes encode(const PongResponse&);

// "status json string" when the body does not start with a complete UTF-8 string;
// "status json string longer than 32767 characters" past the game's bound. Bytes after the
// string are ignored.
Result<StatusResponse> decode_status_response(wire::PacketReader& reader);
// The pong's content is not examined: any body decodes.
PongResponse decode_pong(wire::PacketReader& reader);

// Length of a valid UTF-8 text in UTF-16 code units, as the game counts string characters.
std::size_t utf16_length(std::string_view utf8);

}  // namespace quill::protocol::status
