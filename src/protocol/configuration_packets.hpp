#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/codec.hpp"

// The configuration state, between login and play.
namespace quill::protocol::configuration {

// Clientbound 0x02: the reason is an NBT text component, kept as plain text.
struct Disconnect {
    static constexpr std::int32_t ID = 0x02;
    static constexpr const char* NAME = "configuration disconnect";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::string reason;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
// Fails with the NBT reader's messages. Encodes the reason as a string tag.
Result<Disconnect> decode(PacketReader& reader, Tag<Disconnect>);
PacketBuf encode(const Disconnect& packet);

// Clientbound 0x03, empty.
struct FinishConfiguration {
    static constexpr std::int32_t ID = 0x03;
    static constexpr const char* NAME = "finish configuration";
    static constexpr Bound BOUND = Bound::Clientbound;
    friend bool operator==(const FinishConfiguration&, const FinishConfiguration&) = default;
};
Result<FinishConfiguration> decode(PacketReader& reader, Tag<FinishConfiguration>);
PacketBuf encode(const FinishConfiguration& packet);

// Clientbound 0x04; answered with KeepAliveResponse carrying the same id.
struct KeepAlive {
    static constexpr std::int32_t ID = 0x04;
    static constexpr const char* NAME = "configuration keep alive";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::int64_t id = 0;
    friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};
// Fails with "keep alive id".
Result<KeepAlive> decode(PacketReader& reader, Tag<KeepAlive>);
PacketBuf encode(const KeepAlive& packet);

// Clientbound 0x05; answered with Pong carrying the same id.
struct Ping {
    static constexpr std::int32_t ID = 0x05;
    static constexpr const char* NAME = "configuration ping";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::int32_t id = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
// Fails with "ping id".
Result<Ping> decode(PacketReader& reader, Tag<Ping>);
PacketBuf encode(const Ping& packet);

struct RegistryEntry {
    std::string id;
    // Entries with data carry an NBT value; it is checked and skipped, not kept, so an entry
    // read back always encodes without data.
    bool has_data = false;
    friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// Clientbound 0x07.
struct RegistryData {
    static constexpr std::int32_t ID = 0x07;
    static constexpr const char* NAME = "configuration registry data";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::string registry_id;
    std::vector<RegistryEntry> entries;
    friend bool operator==(const RegistryData&, const RegistryData&) = default;
};
// Fails with "registry id", "registry entry count", "registry entry" or the NBT reader's messages.
Result<RegistryData> decode(PacketReader& reader, Tag<RegistryData>);
PacketBuf encode(const RegistryData& packet);

struct KnownPack {
    std::string namespace_;
    std::string id;
    std::string version;
    friend bool operator==(const KnownPack&, const KnownPack&) = default;
};

// The pack the client and every 1.21.1 server share.
inline const KnownPack CORE_PACK{"minecraft", "core", "1.21"};

// Clientbound 0x0E: the packs the server offers; answered with KnownPacks.
struct SelectKnownPacks {
    static constexpr std::int32_t ID = 0x0E;
    static constexpr const char* NAME = "configuration select known packs";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::vector<KnownPack> packs;
    friend bool operator==(const SelectKnownPacks&, const SelectKnownPacks&) = default;
};
// Fails with "known pack count" or "known pack".
Result<SelectKnownPacks> decode(PacketReader& reader, Tag<SelectKnownPacks>);
PacketBuf encode(const SelectKnownPacks& packet);

// Serverbound 0x00, sent first in the configuration state. The defaults are what the client
// sends: locale "zh_CN", view distance 6, chat on with colours, every skin part, right hand, no
// text filtering, listed.
struct ClientInformation {
    static constexpr std::int32_t ID = 0x00;
    static constexpr const char* NAME = "configuration client information";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::string locale = "zh_CN";
    std::int8_t view_distance = 6;
    std::int32_t chat_mode = 0;
    bool chat_colors = true;
    std::uint8_t displayed_skin_parts = 0xFF;
    std::int32_t main_hand = 1;
    bool text_filtering = false;
    bool allow_server_listings = true;
    friend bool operator==(const ClientInformation&, const ClientInformation&) = default;
};
// Fails with "locale", "view distance", "chat mode", "chat colors", "skin parts", "main hand",
// "text filtering" or "server listings".
Result<ClientInformation> decode(PacketReader& reader, Tag<ClientInformation>);
PacketBuf encode(const ClientInformation& packet);

// Serverbound 0x03, empty: ends the configuration state.
struct AcknowledgeFinishConfiguration {
    static constexpr std::int32_t ID = 0x03;
    static constexpr const char* NAME = "acknowledge finish configuration";
    static constexpr Bound BOUND = Bound::Serverbound;
    friend bool operator==(const AcknowledgeFinishConfiguration&, const AcknowledgeFinishConfiguration&) = default;
};
Result<AcknowledgeFinishConfiguration> decode(PacketReader& reader, Tag<AcknowledgeFinishConfiguration>);
PacketBuf encode(const AcknowledgeFinishConfiguration& packet);

// Serverbound 0x04.
struct KeepAliveResponse {
    static constexpr std::int32_t ID = 0x04;
    static constexpr const char* NAME = "configuration keep alive response";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int64_t id = 0;
    friend bool operator==(const KeepAliveResponse&, const KeepAliveResponse&) = default;
};
Result<KeepAliveResponse> decode(PacketReader& reader, Tag<KeepAliveResponse>);
PacketBuf encode(const KeepAliveResponse& packet);

// Serverbound 0x05.
struct Pong {
    static constexpr std::int32_t ID = 0x05;
    static constexpr const char* NAME = "configuration pong";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int32_t id = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};
Result<Pong> decode(PacketReader& reader, Tag<Pong>);
PacketBuf encode(const Pong& packet);

// Serverbound 0x07: the packs the client knows, same layout as SelectKnownPacks.
struct KnownPacks {
    static constexpr std::int32_t ID = 0x07;
    static constexpr const char* NAME = "configuration known packs";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::vector<KnownPack> packs{CORE_PACK};
    friend bool operator==(const KnownPacks&, const KnownPacks&) = default;
};
Result<KnownPacks> decode(PacketReader& reader, Tag<KnownPacks>);
PacketBuf encode(const KnownPacks& packet);

}  // namespace quill::protocol::configuration
