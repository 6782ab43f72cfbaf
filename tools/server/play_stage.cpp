#include "support/chunk_fixture.hpp"
#include "server.hpp"
#include "wire/packet.hpp"

namespace quill::demo_server {

namespace {

wire::Bytes login_play_body(const ServerConfig& config) {
    wire::PacketBuf body;
    body.write_i32(1);  // entity id
    body.write_bool(false);
    const char* dimensions[] = {"minecraft:overworld", "minecraft:the_nether", "minecraft:the_end"};
    body.write_varint(3);
    for (const char* d : dimensions) body.write_string(d);
    body.write_varint(config.max_players);
    body.write_varint(10);  // view distance
    body.write_varint(10);  // simulation distance
    body.write_bool(false);  // reduced debug info
    body.write_bool(true);   // enable respawn screen
    body.write_bool(false);  // do limited crafting
    body.write_varint(0);    // dimension type
    body.write_string("minecraft:overworld");
    body.write_i64(0x5EED5EED5EED5EED);
    body.write_u8(1);     // creative
    body.write_u8(0xFF);  // no previous game mode
    body.write_bool(false);  // debug
    body.write_bool(false);  // flat
    body.write_bool(false);  // no death location
    body.write_varint(0);    // portal cooldown
    body.write_bool(false);  // enforces secure chat
    return body.take();
}

}  // namespace

Status serve_play(net::Connection& connection, const ServerConfig& config, net::Compression compression) {
    if (auto sent = connection.write_packet(0x2B, login_play_body(config), compression); !sent) return sent;
    static const wire::Bytes column = test::encode_chunk_body(test::terrain_column(0, 0));
    if (auto sent = connection.write_packet(0x27, column, compression); !sent) return sent;
    // The client hangs up once it has what it came for; anything it sends before is ignored.
    while (connection.read_packet(compression)) {
    }
    return {};
}

}  // namespace quill::demo_server
