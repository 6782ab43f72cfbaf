#include <algorithm>
#include <array>
#include <initializer_list>

#include "platform/crypto.hpp"
#include "server.hpp"
#include "wire/packet.hpp"

namespace quill::demo_server {

namespace {

struct Registry {
    const char* id;
    std::initializer_list<const char*> entries;
};

// A few registries, sent without data: the client and the server share the core pack, so
// entries name the pack's built-in values.
const Registry REGISTRIES[] = {
    {"minecraft:dimension_type",
     {"minecraft:overworld", "minecraft:overworld_caves", "minecraft:the_end", "minecraft:the_nether"}},
    {"minecraft:worldgen/biome", {"minecraft:plains", "minecraft:forest", "minecraft:river", "minecraft:ocean"}},
    {"minecraft:damage_type", {"minecraft:generic", "minecraft:fall", "minecraft:in_fire"}},
    {"minecraft:painting_variant", {"minecraft:kebab", "minecraft:aztec"}},
};

Result<net::Packet> expect(net::Connection& connection, net::Compression compression, std::int32_t id,
                           const char* what) {
    auto packet = connection.read_packet(compression);
    if (!packet) return std::unexpected(packet.error());
    if (packet->id != id) {
        return fail("expected {} 0x{:02x}, got 0x{:02x}", what, id, static_cast<std::uint32_t>(packet->id));
    }
    return packet;
}

}  // namespace

Result<bool> serve_configuration(net::Connection& connection, net::Compression compression) {
    auto info = connection.read_packet(compression);
    // A login-only client (login-offline) hangs up right after its acknowledgement.
    if (!info && info.error().message() == "failed to fill whole buffer") return false;
    if (!info) return std::unexpected(info.error());
    if (info->id != 0x00) {
        return fail("expected client information 0x00, got 0x{:02x}", static_cast<std::uint32_t>(info->id));
    }

    wire::PacketBuf packs;
    packs.write_varint(1);
    packs.write_string("minecraft");
    packs.write_string("core");
    packs.write_string("1.21");
    if (auto sent = connection.write_packet(0x0E, packs.bytes(), compression); !sent) return std::unexpected(sent.error());
    if (auto known = expect(connection, compression, 0x07, "known packs"); !known) {
        return std::unexpected(known.error());
    }

    for (const auto& registry : REGISTRIES) {
        wire::PacketBuf body;
        body.write_string(registry.id);
        body.write_varint(static_cast<std::int32_t>(registry.entries.size()));
        for (const char* entry : registry.entries) {
            body.write_string(entry);
            body.write_bool(false);  // no data: taken from the known pack
        }
        if (auto sent = connection.write_packet(0x07, body.bytes(), compression); !sent) return std::unexpected(sent.error());
    }

    // One keep alive, which the client must echo unchanged.
    std::array<std::uint8_t, 8> keep_alive{};
    platform::random_bytes(keep_alive);
    if (auto sent = connection.write_packet(0x04, keep_alive, compression); !sent) return std::unexpected(sent.error());
    auto echo = expect(connection, compression, 0x04, "keep alive");
    if (!echo) return std::unexpected(echo.error());
    if (!std::equal(echo->body.begin(), echo->body.end(), keep_alive.begin(), keep_alive.end())) {
        return fail("keep alive answered with a different id");
    }

    if (auto sent = connection.write_packet(0x03, {}, compression); !sent) return std::unexpected(sent.error());
    if (auto ack = expect(connection, compression, 0x03, "finish acknowledgement"); !ack) {
        return std::unexpected(ack.error());
    }
    return true;
}

}  // namespace quill::demo_server
