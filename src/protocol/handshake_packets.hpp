#pragma once

#include <cstdint>
#include <string>

#include "protocol/codec.hpp"

// The handshaking state: the client's one opening packet.
namespace quill::protocol::handshake {

inline constexpr std::int32_t PROTOCOL_VERSION = 767;  // release 1.21.1
inline constexpr std::int32_t NEXT_STATE_STATUS = 1;
inline constexpr std::int32_t NEXT_STATE_LOGIN = 2;

// Serverbound 0x00: protocol version, the host text exactly as the client was given it, port,
// next state.
struct Intention {
    static constexpr std::int32_t ID = 0x00;
    static constexpr const char* NAME = "handshake";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int32_t protocol_version = PROTOCOL_VERSION;
    std::string address;
    std::uint16_t port = 0;
    std::int32_t next_state = NEXT_STATE_LOGIN;
    friend bool operator==(const Intention&, const Intention&) = default;
};
// Fails with "protocol version", "server address", "server port" or "next state".
Result<Intention> decode(PacketReader& reader, Tag<Intention>);
PacketBuf encode(const Intention& packet);

}  // namespace quill::protocol::handshake
