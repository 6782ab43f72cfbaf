#pragma once

#include <cstdint>
#include <string>

#include "net/connection.hpp"
#include "platform/error.hpp"

namespace quill::demo_server {

// What the demo server announces and how it behaves; options of the command line.
struct ServerConfig {
    std::string motd = "quill demo server";
    std::int32_t max_players = 20;
};

// The client's opening packet.
struct Handshake {
    std::int32_t protocol = 0;
    std::string address;
    std::uint16_t port = 0;
    std::int32_t next_state = 0;
};

inline constexpr std::int32_t PROTOCOL_VERSION = 767;
inline constexpr const char* VERSION_NAME = "1.21.1";

// Each stage takes over the connection after the handshake chose it and returns when the
// exchange is over; the caller closes the connection.
Status serve_status(net::Connection& connection, const ServerConfig& config);
Status serve_login(net::Connection& connection, const ServerConfig& config, const Handshake& handshake);

}  // namespace quill::demo_server
