#include "protocol/play_packets.hpp"

#include "platform/try.hpp"
#include "protocol/text_component.hpp"

namespace quill::protocol::play {

Result<ChunkBatchFinished> decode(PacketReader& reader, Tag<ChunkBatchFinished>) {
    auto size = reader.read_varint();
    if (!size) return fail("batch size");
    return ChunkBatchFinished{*size};
}

PacketBuf encode(const ChunkBatchFinished& packet) {
    PacketBuf buf;
    buf.write_varint(packet.batch_size);
    return buf;
}

Result<ChunkBatchStart> decode(PacketReader&, Tag<ChunkBatchStart>) { return ChunkBatchStart{}; }
PacketBuf encode(const ChunkBatchStart&) { return {}; }

Result<Disconnect> decode(PacketReader& reader, Tag<Disconnect>) {
    auto reason = QUILL_TRY(read_nbt_text(reader));
    return Disconnect{std::move(reason)};
}

PacketBuf encode(const Disconnect& packet) {
    PacketBuf buf;
    write_nbt_text(buf, packet.reason);
    return buf;
}

Result<KeepAlive> decode(PacketReader& reader, Tag<KeepAlive>) {
    return decode_id<KeepAlive>(reader, "keep alive id");
}
PacketBuf encode(const KeepAlive& packet) { return encode_id(packet); }

Result<Login> decode(PacketReader& reader, Tag<Login>) {
    Login login;
    auto entity_id = reader.read_i32();
    if (!entity_id) return fail("entity id");
    login.entity_id = *entity_id;
    login.hardcore = reader.read_bool().value_or(false);

    // Every name takes at least one byte, so a count above the bytes left cannot be met.
    auto count = reader.read_varint();
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > reader.left()) return fail("dimension count");
    login.dimensions.reserve(static_cast<std::size_t>(*count));
    for (std::int32_t i = 0; i < *count; ++i) {
        auto name = reader.read_string();
        if (!name) return fail("dimension name");
        login.dimensions.push_back(std::move(*name));
    }

    auto max_players = reader.read_varint();
    if (!max_players) return fail("max players");
    login.max_players = *max_players;
    auto view_distance = reader.read_varint();
    if (!view_distance) return fail("view distance");
    login.view_distance = *view_distance;
    auto simulation_distance = reader.read_varint();
    if (!simulation_distance) return fail("simulation distance");
    login.simulation_distance = *simulation_distance;
    login.reduced_debug_info = reader.read_bool().value_or(false);
    login.enable_respawn_screen = reader.read_bool().value_or(true);
    login.do_limited_crafting = reader.read_bool().value_or(false);

    auto dimension_type = reader.read_varint();
    if (!dimension_type) return fail("dimension type");
    login.dimension_type = *dimension_type;
    auto dimension_name = reader.read_string();
    if (!dimension_name) return fail("dimension name");
    login.dimension_name = std::move(*dimension_name);
    auto hashed_seed = reader.read_i64();
    if (!hashed_seed) return fail("hashed seed");
    login.hashed_seed = *hashed_seed;

    login.game_mode = reader.read_u8().value_or(0);
    login.previous_game_mode = static_cast<std::int8_t>(reader.read_u8().value_or(0xFF));
    login.is_debug = reader.read_bool().value_or(false);
    login.is_flat = reader.read_bool().value_or(false);
    login.has_death_location = reader.read_bool().value_or(false);
    if (login.has_death_location) {
        auto death_dimension = reader.read_string();
        if (!death_dimension) return fail("death dimension");
        login.death_dimension = std::move(*death_dimension);
        // A missing position leaves its bytes to the portal cooldown.
        if (auto position = reader.read_position()) login.death_location = *position;
    }
    auto portal_cooldown = reader.read_varint();
    if (!portal_cooldown) return fail("portal cooldown");
    login.portal_cooldown = *portal_cooldown;
    login.enforces_secure_chat = reader.read_bool().value_or(false);
    return login;
}

PacketBuf encode(const Login& packet) {
    PacketBuf buf;
    buf.write_i32(packet.entity_id);
    buf.write_bool(packet.hardcore);
    buf.write_varint(static_cast<std::int32_t>(packet.dimensions.size()));
    for (const auto& d : packet.dimensions) buf.write_string(d);
    buf.write_varint(packet.max_players);
    buf.write_varint(packet.view_distance);
    buf.write_varint(packet.simulation_distance);
    buf.write_bool(packet.reduced_debug_info);
    buf.write_bool(packet.enable_respawn_screen);
    buf.write_bool(packet.do_limited_crafting);
    buf.write_varint(packet.dimension_type);
    buf.write_string(packet.dimension_name);
    buf.write_i64(packet.hashed_seed);
    buf.write_u8(packet.game_mode);
    buf.write_u8(static_cast<std::uint8_t>(packet.previous_game_mode));
    buf.write_bool(packet.is_debug);
    buf.write_bool(packet.is_flat);
    buf.write_bool(packet.has_death_location);
    if (packet.has_death_location) {
        buf.write_string(packet.death_dimension.value_or(""));
        if (packet.death_location) buf.write_position(*packet.death_location);
    }
    buf.write_varint(packet.portal_cooldown);
    buf.write_bool(packet.enforces_secure_chat);
    return buf;
}

Result<Ping> decode(PacketReader& reader, Tag<Ping>) {
    return decode_id<Ping>(reader, "ping id");
}
PacketBuf encode(const Ping& packet) { return encode_id(packet); }

Result<SynchronizePlayerPosition> decode(PacketReader& reader, Tag<SynchronizePlayerPosition>) {
    SynchronizePlayerPosition packet;
    auto x = reader.read_f64();
    auto y = x ? reader.read_f64() : std::nullopt;
    auto z = y ? reader.read_f64() : std::nullopt;
    if (!z) return fail("position");
    auto yaw = reader.read_f32();
    auto pitch = yaw ? reader.read_f32() : std::nullopt;
    if (!pitch) return fail("rotation");
    auto flags = reader.read_u8();
    if (!flags) return fail("flags");
    auto teleport = reader.read_varint();
    if (!teleport) return fail("teleport id");
    packet.x = *x;
    packet.y = *y;
    packet.z = *z;
    packet.yaw = *yaw;
    packet.pitch = *pitch;
    packet.flags = *flags;
    packet.teleport_id = *teleport;
    return packet;
}

PacketBuf encode(const SynchronizePlayerPosition& packet) {
    PacketBuf buf;
    buf.write_f64(packet.x);
    buf.write_f64(packet.y);
    buf.write_f64(packet.z);
    buf.write_f32(packet.yaw);
    buf.write_f32(packet.pitch);
    buf.write_u8(packet.flags);
    buf.write_varint(packet.teleport_id);
    return buf;
}

Result<ConfirmTeleportation> decode(PacketReader& reader, Tag<ConfirmTeleportation>) {
    auto id = reader.read_varint();
    if (!id) return fail("teleport id");
    return ConfirmTeleportation{*id};
}

PacketBuf encode(const ConfirmTeleportation& packet) {
    PacketBuf buf;
    buf.write_varint(packet.teleport_id);
    return buf;
}

Result<ChunkBatchReceived> decode(PacketReader& reader, Tag<ChunkBatchReceived>) {
    auto rate = reader.read_f32();
    if (!rate) return fail("chunks per tick");
    return ChunkBatchReceived{*rate};
}

PacketBuf encode(const ChunkBatchReceived& packet) {
    PacketBuf buf;
    buf.write_f32(packet.chunks_per_tick);
    return buf;
}

Result<KeepAliveResponse> decode(PacketReader& reader, Tag<KeepAliveResponse>) {
    return decode_id<KeepAliveResponse>(reader, "keep alive id");
}
PacketBuf encode(const KeepAliveResponse& packet) { return encode_id(packet); }

Result<Pong> decode(PacketReader& reader, Tag<Pong>) {
    return decode_id<Pong>(reader, "ping id");
}
PacketBuf encode(const Pong& packet) { return encode_id(packet); }

}  // namespace quill::protocol::play
