#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/connection.hpp"
#include "platform/error.hpp"
#include "platform/rsa.hpp"

namespace quill::demo_server {

// What the demo server announces and how it behaves; options of the command line.
struct ServerConfig {
    std::string motd = "quill demo server";
    std::int32_t max_players = 20;
    // Set compression with this threshold after the login start; none when absent.
    std::optional<std::int32_t> compression_threshold;
    // Ask for encryption with this key pair (no session check); none when null.
    std::shared_ptr<const platform::RsaKeyPair> encryption_key;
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
// Configuration and play run on after the login, with the compression the login chose.
// Configuration yields false when the client left right after the login (login-offline).
Result<bool> serve_configuration(net::Connection& connection, net::Compression compression);
Status serve_play(net::Connection& connection, const ServerConfig& config, net::Compression compression);

}  // namespace quill::demo_server
