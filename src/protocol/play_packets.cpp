#include "protocol/play_packets.hpp"

#include <algorithm>

#include "platform/try.hpp"
#include "protocol/text_component.hpp"

namespace quill::protocol::play {

Result<ChunkBatchFinished> decode(PacketReader& reader, Tag<ChunkBatchFinished>) {
    return ChunkBatchFinished{QUILL_TRY(reader.read_varint("batch size"))};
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

Result<KeepAlive> decode(PacketReader& reader, Tag<KeepAlive>) { return decode_id<KeepAlive>(reader, "keep alive id"); }
PacketBuf encode(const KeepAlive& packet) { return encode_id(packet); }

Result<Login> decode(PacketReader& reader, Tag<Login>) {
    Login login;
    login.entity_id = QUILL_TRY(reader.read_i32("entity id"));
    if (!reader.at_end()) login.hardcore = QUILL_TRY(reader.read_bool("hardcore"));

    // Every name takes at least one byte, so a count above the bytes left cannot be met.
    const auto count = QUILL_TRY(reader.read_count("dimension count", 1));
    login.dimensions.reserve(std::min(count, RESERVE_LIMIT));
    for (std::size_t i = 0; i < count; ++i) login.dimensions.push_back(QUILL_TRY(reader.read_string("dimension name")));

    login.max_players = QUILL_TRY(reader.read_varint("max players"));
    login.view_distance = QUILL_TRY(reader.read_varint("view distance"));
    login.simulation_distance = QUILL_TRY(reader.read_varint("simulation distance"));
    // Older servers stop before some of the flags; they keep their defaults.
    if (!reader.at_end()) login.reduced_debug_info = QUILL_TRY(reader.read_bool("reduced debug info"));
    if (!reader.at_end()) login.enable_respawn_screen = QUILL_TRY(reader.read_bool("enable respawn screen"));
    if (!reader.at_end()) login.do_limited_crafting = QUILL_TRY(reader.read_bool("do limited crafting"));

    login.dimension_type = QUILL_TRY(reader.read_varint("dimension type"));
    login.dimension_name = QUILL_TRY(reader.read_string("dimension name"));
    login.hashed_seed = QUILL_TRY(reader.read_i64("hashed seed"));

    if (!reader.at_end()) login.game_mode = QUILL_TRY(reader.read_u8("game mode"));
    if (!reader.at_end()) login.previous_game_mode = QUILL_TRY(reader.read_i8("previous game mode"));
    if (!reader.at_end()) login.is_debug = QUILL_TRY(reader.read_bool("is debug"));
    if (!reader.at_end()) login.is_flat = QUILL_TRY(reader.read_bool("is flat"));
    if (!reader.at_end()) login.has_death_location = QUILL_TRY(reader.read_bool("has death location"));
    if (login.has_death_location) {
        login.death_dimension = QUILL_TRY(reader.read_string("death dimension"));
        // A missing position leaves its bytes to the portal cooldown.
        if (reader.left() >= 8) login.death_location = QUILL_TRY(reader.read_position("death location"));
    }
    login.portal_cooldown = QUILL_TRY(reader.read_varint("portal cooldown"));
    if (!reader.at_end()) login.enforces_secure_chat = QUILL_TRY(reader.read_bool("enforces secure chat"));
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

Result<Ping> decode(PacketReader& reader, Tag<Ping>) { return decode_id<Ping>(reader, "ping id"); }
PacketBuf encode(const Ping& packet) { return encode_id(packet); }

Result<SynchronizePlayerPosition> decode(PacketReader& reader, Tag<SynchronizePlayerPosition>) {
    SynchronizePlayerPosition packet;
    packet.x = QUILL_TRY(reader.read_f64("position"));
    packet.y = QUILL_TRY(reader.read_f64("position"));
    packet.z = QUILL_TRY(reader.read_f64("position"));
    packet.yaw = QUILL_TRY(reader.read_f32("rotation"));
    packet.pitch = QUILL_TRY(reader.read_f32("rotation"));
    packet.flags = QUILL_TRY(reader.read_u8("flags"));
    packet.teleport_id = QUILL_TRY(reader.read_varint("teleport id"));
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

Result<ChatMessage> decode(PacketReader& reader, Tag<ChatMessage>) {
    ChatMessage packet;
    packet.message = QUILL_TRY(reader.read_string("message", ChatMessage::MAX_LENGTH));
    packet.timestamp_ms = QUILL_TRY(reader.read_i64("timestamp"));
    packet.salt = QUILL_TRY(reader.read_i64("salt"));
    if (QUILL_TRY(reader.read_bool("signature"))) {
        auto signature = QUILL_TRY(reader.read_bytes(256, "signature"));
        packet.signature = wire::Bytes(signature.begin(), signature.end());
    }
    packet.message_count = QUILL_TRY(reader.read_varint("message count"));
    auto acknowledged = QUILL_TRY(reader.read_bytes(3, "acknowledged"));
    std::copy(acknowledged.begin(), acknowledged.end(), packet.acknowledged.begin());
    return packet;
}

PacketBuf encode(const ChatMessage& packet) {
    PacketBuf buf;
    buf.write_string(packet.message);
    buf.write_i64(packet.timestamp_ms);
    buf.write_i64(packet.salt);
    buf.write_bool(packet.signature.has_value());
    if (packet.signature) buf.write_bytes(*packet.signature);
    buf.write_varint(packet.message_count);
    buf.write_bytes(packet.acknowledged);
    return buf;
}

Result<ConfirmTeleportation> decode(PacketReader& reader, Tag<ConfirmTeleportation>) {
    return ConfirmTeleportation{QUILL_TRY(reader.read_varint("teleport id"))};
}

PacketBuf encode(const ConfirmTeleportation& packet) {
    PacketBuf buf;
    buf.write_varint(packet.teleport_id);
    return buf;
}

Result<ChunkBatchReceived> decode(PacketReader& reader, Tag<ChunkBatchReceived>) {
    return ChunkBatchReceived{QUILL_TRY(reader.read_f32("chunks per tick"))};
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

Result<Pong> decode(PacketReader& reader, Tag<Pong>) { return decode_id<Pong>(reader, "ping id"); }
PacketBuf encode(const Pong& packet) { return encode_id(packet); }

std::array<double, 3> position_after(const std::optional<std::array<double, 3>>& before,
                                     const SynchronizePlayerPosition& teleport) {
    const std::array<double, 3> base = before.value_or(std::array<double, 3>{0, 0, 0});
    const std::array<double, 3> given = {teleport.x, teleport.y, teleport.z};
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) out[i] = (teleport.flags & (1u << i)) != 0 ? base[i] + given[i] : given[i];
    return out;
}

}  // namespace quill::protocol::play
