#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec.hpp"

// The status state: the client asks for the status document, then measures one round trip.
namespace quill::protocol::status {

// The longest status text the game reads, in UTF-16 code units, and the most bytes its
// UTF-8 form can take (three per unit).
inline constexpr std::size_t MAX_STATUS_CHARS = 32767;
inline constexpr std::size_t MAX_STATUS_BYTES = MAX_STATUS_CHARS * 3;
// No frame of this state is longer than a status response of the longest text: id, length, text.
inline constexpr std::int32_t MAX_STATUS_FRAME_LENGTH = 1 + 3 + static_cast<std::int32_t>(MAX_STATUS_BYTES);

// The ping payload; servers echo it, the echo is not checked.
inline constexpr std::int64_t PING_PAYLOAD = 0x0123456789ABCDEF;

// Serverbound 0x00, empty.
struct StatusRequest {
    static constexpr std::int32_t ID = 0x00;
    static constexpr const char* NAME = "status request";
    static constexpr Bound BOUND = Bound::Serverbound;
    friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
Result<StatusRequest> decode(PacketReader& reader, Tag<StatusRequest>);
PacketBuf encode(const StatusRequest& packet);

// Clientbound 0x00: the status JSON text. Fails with "status json string" when the body does
// not start with a complete UTF-8 string, and "status json string longer than 32767 characters"
// past the game's bound.
struct StatusResponse {
    static constexpr std::int32_t ID = 0x00;
    static constexpr const char* NAME = "status response";
    static constexpr Bound BOUND = Bound::Clientbound;
    static constexpr bool READ_TO_END = false;
    std::string json;
    friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};
Result<StatusResponse> decode(PacketReader& reader, Tag<StatusResponse>);
PacketBuf encode(const StatusResponse& packet);

// Serverbound 0x01: fails with "ping payload".
struct PingRequest {
    static constexpr std::int32_t ID = 0x01;
    static constexpr const char* NAME = "status ping request";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int64_t payload = PING_PAYLOAD;
    friend bool operator==(const PingRequest&, const PingRequest&) = default;
};
Result<PingRequest> decode(PacketReader& reader, Tag<PingRequest>);
PacketBuf encode(const PingRequest& packet);

// Clientbound 0x01: the echoed payload when the body holds one. Its content is not examined, so
// any body decodes.
struct PongResponse {
    static constexpr std::int32_t ID = 0x01;
    static constexpr const char* NAME = "status pong response";
    static constexpr Bound BOUND = Bound::Clientbound;
    static constexpr bool READ_TO_END = false;
    std::optional<std::int64_t> payload;
    friend bool operator==(const PongResponse&, const PongResponse&) = default;
};
Result<PongResponse> decode(PacketReader& reader, Tag<PongResponse>);
PacketBuf encode(const PongResponse& packet);

// Length of a valid UTF-8 text in UTF-16 code units, as the game counts string characters.
std::size_t utf16_length(std::string_view utf8);

}  // namespace quill::protocol::status
