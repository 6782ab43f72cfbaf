#pragma once

#include <array>
#include <cstdint>

#include "net/connection.hpp"
#include "platform/error.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {

// Client information sent first in the configuration phase: locale "zh_CN", view distance 6,
// chat enabled with colours, every skin part, right hand, no text filtering, listed.
inline constexpr std::array<std::uint8_t, 13> CLIENT_INFORMATION = {0x05, 0x7A, 0x68, 0x5F, 0x43, 0x4E, 0x06,
                                                                   0x00, 0x01, 0xFF, 0x01, 0x00, 0x01};

// The known packs answer: one pack, minecraft:core version 1.21.
wire::Bytes known_packs_body();

// The configuration phase on the connection the login stage left: sends the client information,
// answers known packs, keep alives, pings and the finish request, and returns the number of
// registry data packets received. Fails with "configuration disconnect: {reason}".
Result<std::uint64_t> run_configuration_stage(net::Connection& connection, net::Compression compression);

}  // namespace quill::protocol
