#include <array>
#include <initializer_list>

#include "platform/crypto.hpp"
#include "platform/try.hpp"
#include "protocol/configuration_packets.hpp"
#include "server.hpp"

namespace quill::demo_server {

namespace {

namespace configuration = protocol::configuration;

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
    // The vanilla chat types, in the order player chat refers to them.
    {"minecraft:chat_type",
     {"minecraft:chat", "minecraft:emote_command", "minecraft:msg_command_incoming", "minecraft:msg_command_outgoing",
      "minecraft:say_command", "minecraft:team_msg_command_incoming", "minecraft:team_msg_command_outgoing"}},
    {"minecraft:damage_type", {"minecraft:generic", "minecraft:fall", "minecraft:in_fire"}},
    {"minecraft:painting_variant", {"minecraft:kebab", "minecraft:aztec"}},
};

template <protocol::PacketType T>
Result<T> expect(net::Connection& connection, net::Compression compression, const char* what) {
    auto packet = QUILL_TRY(connection.read_packet(compression));
    if (packet.id != T::ID) {
        return fail("expected {} 0x{:02x}, got 0x{:02x}", what, T::ID, static_cast<std::uint32_t>(packet.id));
    }
    auto decoded = protocol::decode_body<T>(packet.body);
    if (!decoded) return wrap(decoded.error(), "{}", what);
    return decoded;
}

}  // namespace

Result<bool> serve_configuration(net::Connection& connection, const ServerConfig& config,
                                 net::Compression compression) {
    auto info = connection.read_packet(compression);
    // A login-only client (login-offline) hangs up right after its acknowledgement.
    if (!info && info.error().is(ErrorKind::Closed)) return false;
    if (!info) return std::unexpected(info.error());
    if (info->id != configuration::ClientInformation::ID) {
        return fail("expected client information 0x00, got 0x{:02x}", static_cast<std::uint32_t>(info->id));
    }
    auto send = [&](const auto& packet) { return protocol::write_packet(connection, packet, compression); };

    QUILL_TRY(send(configuration::SelectKnownPacks{{configuration::CORE_PACK}}));
    QUILL_TRY(expect<configuration::KnownPacks>(connection, compression, "known packs"));

    for (const auto& registry : REGISTRIES) {
        configuration::RegistryData data{registry.id, {}};
        for (const char* entry : registry.entries) data.entries.push_back({entry, false});
        QUILL_TRY(send(data));
    }

    // One keep alive, which the client must echo unchanged.
    std::array<std::uint8_t, 8> id_bytes{};
    platform::random_bytes(id_bytes);
    configuration::KeepAlive keep_alive{
        static_cast<std::int64_t>(wire::PacketReader(id_bytes).read_u64("keep alive id").value_or(0))};
    QUILL_TRY(send(keep_alive));
    auto echo = QUILL_TRY(expect<configuration::KeepAliveResponse>(connection, compression, "keep alive"));
    if (echo.id != keep_alive.id) return fail("keep alive answered with a different id");

    if (config.kick == KickState::Configuration) {
        log("kicked in configuration");
        const auto reason = kick_reason_nbt(config.kick_reason);
        QUILL_TRY(connection.write_packet(configuration::Disconnect::ID, reason, compression));
        return false;
    }

    QUILL_TRY(send(configuration::FinishConfiguration{}));
    QUILL_TRY(expect<configuration::AcknowledgeFinishConfiguration>(connection, compression, "finish acknowledgement"));
    return true;
}

}  // namespace quill::demo_server
