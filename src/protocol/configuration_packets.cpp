#include "protocol/configuration_packets.hpp"

#include "platform/try.hpp"
#include "protocol/text_component.hpp"
#include "wire/nbt.hpp"

namespace quill::protocol::configuration {

namespace {

Result<std::vector<KnownPack>> read_packs(PacketReader& reader) {
    auto count = reader.read_varint();
    // Each pack takes at least three bytes, so a count above the bytes left cannot be met.
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > reader.left()) return fail("known pack count");
    std::vector<KnownPack> packs;
    packs.reserve(static_cast<std::size_t>(*count));
    for (std::int32_t i = 0; i < *count; ++i) {
        auto ns = reader.read_string();
        auto id = ns ? reader.read_string() : std::nullopt;
        auto version = id ? reader.read_string() : std::nullopt;
        if (!version) return fail("known pack");
        packs.push_back({std::move(*ns), std::move(*id), std::move(*version)});
    }
    return packs;
}

void write_packs(PacketBuf& buf, const std::vector<KnownPack>& packs) {
    buf.write_varint(static_cast<std::int32_t>(packs.size()));
    for (const auto& pack : packs) {
        buf.write_string(pack.namespace_);
        buf.write_string(pack.id);
        buf.write_string(pack.version);
    }
}

}  // namespace

Result<Disconnect> decode(PacketReader& reader, Tag<Disconnect>) {
    auto reason = QUILL_TRY(read_nbt_text(reader));
    return Disconnect{std::move(reason)};
}

PacketBuf encode(const Disconnect& packet) {
    PacketBuf buf;
    write_nbt_text(buf, packet.reason);
    return buf;
}

Result<FinishConfiguration> decode(PacketReader&, Tag<FinishConfiguration>) { return FinishConfiguration{}; }
PacketBuf encode(const FinishConfiguration&) { return {}; }

Result<KeepAlive> decode(PacketReader& reader, Tag<KeepAlive>) {
    return decode_id<KeepAlive>(reader, "keep alive id");
}
PacketBuf encode(const KeepAlive& packet) { return encode_id(packet); }

Result<Ping> decode(PacketReader& reader, Tag<Ping>) {
    return decode_id<Ping>(reader, "ping id");
}
PacketBuf encode(const Ping& packet) { return encode_id(packet); }

Result<RegistryData> decode(PacketReader& reader, Tag<RegistryData>) {
    RegistryData packet;
    auto registry = reader.read_string();
    if (!registry) return fail("registry id");
    packet.registry_id = std::move(*registry);
    auto count = reader.read_varint();
    // Each entry takes at least two bytes.
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > reader.left()) return fail("registry entry count");
    packet.entries.reserve(static_cast<std::size_t>(*count));
    for (std::int32_t i = 0; i < *count; ++i) {
        auto id = reader.read_string();
        auto has_data = id ? reader.read_bool() : std::nullopt;
        if (!has_data) return fail("registry entry");
        if (*has_data) {
            auto tag = reader.read_u8();
            if (!tag) return fail("registry entry");
            QUILL_TRY(wire::skip_nbt(reader, *tag));
        }
        packet.entries.push_back({std::move(*id), false});
    }
    return packet;
}

PacketBuf encode(const RegistryData& packet) {
    PacketBuf buf;
    buf.write_string(packet.registry_id);
    buf.write_varint(static_cast<std::int32_t>(packet.entries.size()));
    for (const auto& entry : packet.entries) {
        buf.write_string(entry.id);
        buf.write_bool(false);
    }
    return buf;
}

Result<SelectKnownPacks> decode(PacketReader& reader, Tag<SelectKnownPacks>) {
    auto packs = QUILL_TRY(read_packs(reader));
    return SelectKnownPacks{std::move(packs)};
}

PacketBuf encode(const SelectKnownPacks& packet) {
    PacketBuf buf;
    write_packs(buf, packet.packs);
    return buf;
}

Result<ClientInformation> decode(PacketReader& reader, Tag<ClientInformation>) {
    ClientInformation packet;
    auto locale = reader.read_string();
    if (!locale) return fail("locale");
    packet.locale = std::move(*locale);
    auto view = reader.read_u8();
    if (!view) return fail("view distance");
    packet.view_distance = static_cast<std::int8_t>(*view);
    auto chat_mode = reader.read_varint();
    if (!chat_mode) return fail("chat mode");
    packet.chat_mode = *chat_mode;
    auto colors = reader.read_bool();
    if (!colors) return fail("chat colors");
    packet.chat_colors = *colors;
    auto skin = reader.read_u8();
    if (!skin) return fail("skin parts");
    packet.displayed_skin_parts = *skin;
    auto hand = reader.read_varint();
    if (!hand) return fail("main hand");
    packet.main_hand = *hand;
    auto filtering = reader.read_bool();
    if (!filtering) return fail("text filtering");
    packet.text_filtering = *filtering;
    auto listings = reader.read_bool();
    if (!listings) return fail("server listings");
    packet.allow_server_listings = *listings;
    return packet;
}

PacketBuf encode(const ClientInformation& packet) {
    PacketBuf buf;
    buf.write_string(packet.locale);
    buf.write_u8(static_cast<std::uint8_t>(packet.view_distance));
    buf.write_varint(packet.chat_mode);
    buf.write_bool(packet.chat_colors);
    buf.write_u8(packet.displayed_skin_parts);
    buf.write_varint(packet.main_hand);
    buf.write_bool(packet.text_filtering);
    buf.write_bool(packet.allow_server_listings);
    return buf;
}

Result<AcknowledgeFinishConfiguration> decode(PacketReader&, Tag<AcknowledgeFinishConfiguration>) {
    return AcknowledgeFinishConfiguration{};
}
PacketBuf encode(const AcknowledgeFinishConfiguration&) { return {}; }

Result<KeepAliveResponse> decode(PacketReader& reader, Tag<KeepAliveResponse>) {
    return decode_id<KeepAliveResponse>(reader, "keep alive id");
}
PacketBuf encode(const KeepAliveResponse& packet) { return encode_id(packet); }

Result<Pong> decode(PacketReader& reader, Tag<Pong>) {
    return decode_id<Pong>(reader, "ping id");
}
PacketBuf encode(const Pong& packet) { return encode_id(packet); }

Result<KnownPacks> decode(PacketReader& reader, Tag<KnownPacks>) {
    auto packs = QUILL_TRY(read_packs(reader));
    return KnownPacks{std::move(packs)};
}

PacketBuf encode(const KnownPacks& packet) {
    PacketBuf buf;
    write_packs(buf, packet.packs);
    return buf;
}

}  // namespace quill::protocol::configuration
