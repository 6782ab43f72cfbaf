/*
 * Decoders and encoders for the configuration-state packets. Each encode writes fields in the
 * order its decode reads them, and QUILL_TRY returns the first failing read's error at once. Known
 * pack lists share one helper pair used by both SelectKnownPacks and KnownPacks. Registry entry
 * data is read through and dropped rather than stored, so a decoded RegistryData re-encodes with
 * every entry marked as having no data. Empty packets decode without touching the reader.
 */
#include "protocol/configuration_packets.hpp"

#include <algorithm>

#include "platform/try.hpp"
#include "protocol/text_component.hpp"
#include "wire/nbt.hpp"

namespace quill::protocol::configuration {

namespace {

Result<std::vector<KnownPack>> read_packs(PacketReader& reader) {
    // Each pack takes at least three bytes.
    const auto count = QUILL_TRY(reader.read_count("known pack count", 3));
    std::vector<KnownPack> packs;
    // The reservation is capped at RESERVE_LIMIT, so a large declared count does not allocate up
    // front. The vector still grows past the cap as entries actually read.
    packs.reserve(std::min<std::size_t>(count, RESERVE_LIMIT));
    for (std::size_t i = 0; i < count; ++i) {
        // The entry is appended before its strings are read. On a failed read, the partly filled
        // vector is dropped along with the error.
        KnownPack& pack = packs.emplace_back();
        pack.namespace_ = QUILL_TRY(reader.read_string("known pack"));
        pack.id = QUILL_TRY(reader.read_string("known pack"));
        pack.version = QUILL_TRY(reader.read_string("known pack"));
    }
    return packs;
}

void write_packs(PacketBuf& buf, const std::vector<KnownPack>& packs) {
    // The VarInt count that read_packs reads back with read_count.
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

// Nothing follows the id, so the reader is left as it is.
Result<FinishConfiguration> decode(PacketReader&, Tag<FinishConfiguration>) { return FinishConfiguration{}; }
PacketBuf encode(const FinishConfiguration&) { return {}; }

Result<KeepAlive> decode(PacketReader& reader, Tag<KeepAlive>) { return decode_id<KeepAlive>(reader, "keep alive id"); }
PacketBuf encode(const KeepAlive& packet) { return encode_id(packet); }

Result<Ping> decode(PacketReader& reader, Tag<Ping>) { return decode_id<Ping>(reader, "ping id"); }
PacketBuf encode(const Ping& packet) { return encode_id(packet); }

Result<RegistryData> decode(PacketReader& reader, Tag<RegistryData>) {
    RegistryData packet;
    packet.registry_id = QUILL_TRY(reader.read_string("registry id"));
    // Each entry takes at least two bytes.
    const auto count = QUILL_TRY(reader.read_count("registry entry count", 2));
    packet.entries.reserve(std::min<std::size_t>(count, RESERVE_LIMIT));
    for (std::size_t i = 0; i < count; ++i) {
        RegistryEntry& entry = packet.entries.emplace_back();
        entry.id = QUILL_TRY(reader.read_string("registry entry"));
        // The flag is read but never stored in has_data, so decoded entries keep has_data false.
        // When it is set, the NBT tag type byte comes first, and skip_nbt reads past a value of
        // that type.
        if (QUILL_TRY(reader.read_bool("registry entry"))) {
            const auto tag = QUILL_TRY(reader.read_u8("registry entry"));
            // Data that does not parse as NBT fails the whole packet with the NBT reader's
            // message.
            QUILL_TRY(wire::skip_nbt(reader, tag));
        }
    }
    return packet;
}

PacketBuf encode(const RegistryData& packet) {
    PacketBuf buf;
    buf.write_string(packet.registry_id);
    buf.write_varint(static_cast<std::int32_t>(packet.entries.size()));
    for (const auto& entry : packet.entries) {
        buf.write_string(entry.id);
        // Always false, matching what decode keeps. Entries with has_data set are still written
        // without data.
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
    packet.locale = QUILL_TRY(reader.read_string("locale"));
    // Read as a signed byte and written back through a u8 cast, so -1 goes out as 0xFF and reads
    // back as -1.
    packet.view_distance = QUILL_TRY(reader.read_i8("view distance"));
    packet.chat_mode = QUILL_TRY(reader.read_varint("chat mode"));
    packet.chat_colors = QUILL_TRY(reader.read_bool("chat colors"));
    packet.displayed_skin_parts = QUILL_TRY(reader.read_u8("skin parts"));
    packet.main_hand = QUILL_TRY(reader.read_varint("main hand"));
    packet.text_filtering = QUILL_TRY(reader.read_bool("text filtering"));
    packet.allow_server_listings = QUILL_TRY(reader.read_bool("server listings"));
    return packet;
}

PacketBuf encode(const ClientInformation& packet) {
    PacketBuf buf;
    buf.write_string(packet.locale);
    // The cast keeps the bit pattern of the signed view distance.
    buf.write_u8(static_cast<std::uint8_t>(packet.view_distance));
    buf.write_varint(packet.chat_mode);
    buf.write_bool(packet.chat_colors);
    buf.write_u8(packet.displayed_skin_parts);
    buf.write_varint(packet.main_hand);
    buf.write_bool(packet.text_filtering);
    buf.write_bool(packet.allow_server_listings);
    return buf;
}

// Empty like FinishConfiguration; the reply to it is written with no body.
Result<AcknowledgeFinishConfiguration> decode(PacketReader&, Tag<AcknowledgeFinishConfiguration>) {
    return AcknowledgeFinishConfiguration{};
}
PacketBuf encode(const AcknowledgeFinishConfiguration&) { return {}; }

Result<KeepAliveResponse> decode(PacketReader& reader, Tag<KeepAliveResponse>) {
    return decode_id<KeepAliveResponse>(reader, "keep alive id");
}
PacketBuf encode(const KeepAliveResponse& packet) { return encode_id(packet); }

Result<Pong> decode(PacketReader& reader, Tag<Pong>) { return decode_id<Pong>(reader, "ping id"); }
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
