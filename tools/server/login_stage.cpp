#include <nlohmann/json.hpp>

#include "server.hpp"
#include "wire/packet.hpp"

namespace quill::demo_server {

// Until the login stage is served, a login attempt gets a clean disconnect (login phase 0x00).
Status serve_login(net::Connection& connection, const ServerConfig&, const Handshake&) {
    wire::PacketBuf body;
    body.write_string(nlohmann::json{{"text", "login is not served by this demo server"}}.dump());
    return connection.write_packet(0x00, body.bytes(), net::Compression::off());
}

}  // namespace quill::demo_server
