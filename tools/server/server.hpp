#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/connection.hpp"
#include "platform/error.hpp"
#include "platform/rsa.hpp"
#include "protocol/handshake_packets.hpp"

namespace quill::demo_server {

// Where the server kicks a client, when asked to.
enum class KickState { None, Login, Configuration, Play };

// What the demo server announces and how it behaves; options of the command line.
struct ServerConfig {
    std::string motd = "quill demo server";
    std::int32_t max_players = 20;
    // Set compression with this threshold after the login start; none when absent.
    std::optional<std::int32_t> compression_threshold;
    // Ask for encryption with this key pair (no session check); none when null.
    std::shared_ptr<const platform::RsaKeyPair> encryption_key;
    // Columns within this distance of 0,0 are sent: (2R+1)² of them, in chunk batches.
    std::int32_t view = 0;
    KickState kick = KickState::None;
    // Every Nth client to reach the play state is kicked there (0: none); load tests group them.
    std::uint32_t kick_every = 0;
    // The login (play) packet says chat must be signed.
    bool secure_chat = false;
    // In play, a time update and another player's chat every second, as a busy server sends.
    bool chatter = false;
    std::string kick_reason = "Kicked by the demo server";
};

using protocol::handshake::Intention;

inline constexpr std::int32_t PROTOCOL_VERSION = protocol::handshake::PROTOCOL_VERSION;
inline constexpr const char* VERSION_NAME = "1.21.1";

// Writes one line to standard error, prefixed with the server's name.
void log(const std::string& line);

// The kick reason as a nested NBT text component: {text: "Kicked: ", extra: [{text: reason}]}.
wire::Bytes kick_reason_nbt(const std::string& reason);

// Each stage takes over the connection after the handshake chose it and returns when the
// exchange is over; the caller closes the connection.
Status serve_status(net::Connection& connection, const ServerConfig& config);
Status serve_login(net::Connection& connection, const ServerConfig& config, const Intention& handshake);
// Configuration and play run on after the login, with the compression the login chose.
// Configuration yields false when the client left right after the login (login-offline).
Result<bool> serve_configuration(net::Connection& connection, const ServerConfig& config, net::Compression compression);
// `name`: the player's, for the chat it echoes.
Status serve_play(net::Connection& connection, const ServerConfig& config, net::Compression compression,
                  const std::string& name);

}  // namespace quill::demo_server
