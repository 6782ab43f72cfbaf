#include <nlohmann/json.hpp>

#include "platform/try.hpp"
#include "server.hpp"
#include "wire/packet.hpp"

namespace quill::demo_server {

namespace {

std::string status_json(const ServerConfig& config) {
    nlohmann::ordered_json doc;
    doc["version"] = {{"name", VERSION_NAME}, {"protocol", PROTOCOL_VERSION}};
    doc["players"] = {{"max", config.max_players}, {"online", 0}, {"sample", nlohmann::json::array()}};
    doc["description"] = {{"text", config.motd}};
    doc["enforces_secure_chat"] = false;
    return doc.dump();
}

}  // namespace

Status serve_status(net::Connection& connection, const ServerConfig& config) {
    const auto plain = net::Compression::off();
    // Status request, then ping; anything else ends the exchange.
    for (;;) {
        auto packet = QUILL_TRY(connection.read_packet(plain));
        if (packet.id == 0x00) {
            wire::PacketBuf body;
            body.write_string(status_json(config));
            QUILL_TRY(connection.write_packet(0x00, body.bytes(), plain));
        } else if (packet.id == 0x01) {
            // The pong echoes the payload and closes the exchange.
            return connection.write_packet(0x01, packet.body, plain);
        } else {
            return fail("unexpected status packet 0x{:02x}", static_cast<std::uint32_t>(packet.id));
        }
    }
}

}  // namespace quill::demo_server
