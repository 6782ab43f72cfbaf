#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "wire/packet.hpp"

// The status query of servers older than 1.7, which do not speak the framed protocol.
namespace quill::protocol::legacy {

// The protocol number sent in the request; old servers answer with their own.
inline constexpr std::uint8_t REQUEST_PROTOCOL = 127;

struct LegacyStatus {
    std::int32_t protocol = 0;
    std::string version;
    std::string motd;
    std::int32_t online = 0;
    std::int32_t max = 0;
    friend bool operator==(const LegacyStatus&, const LegacyStatus&) = default;
};

// FE 01 FA, "MC|PingHost", then the protocol, host and port the way 1.6 clients sent them.
wire::Bytes encode_request(std::string_view host, std::uint16_t port);

// The kick packet that carries the answer: FF, a UTF-16 unit count, then UTF-16BE text
// "§1\0protocol\0version\0motd\0online\0max". Nothing while the bytes so far are only a prefix
// of a complete answer.
Result<std::optional<LegacyStatus>> decode_answer(std::span<const std::uint8_t> bytes);

}  // namespace quill::protocol::legacy
