#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.hpp"

// The play state, as far as the client reads and answers it.
namespace quill::protocol::play {

// Clientbound 0x0C: ends a batch of chunk columns; answered with ChunkBatchReceived.
struct ChunkBatchFinished {
    static constexpr std::int32_t ID = 0x0C;
    static constexpr const char* NAME = "play chunk batch finished";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::int32_t batch_size = 0;
    friend bool operator==(const ChunkBatchFinished&, const ChunkBatchFinished&) = default;
};
// Fails with "batch size".
Result<ChunkBatchFinished> decode(PacketReader& reader, Tag<ChunkBatchFinished>);
PacketBuf encode(const ChunkBatchFinished& packet);

// Clientbound 0x0D, empty: a batch of chunk columns follows.
struct ChunkBatchStart {
    static constexpr std::int32_t ID = 0x0D;
    static constexpr const char* NAME = "play chunk batch start";
    static constexpr Bound BOUND = Bound::Clientbound;
    friend bool operator==(const ChunkBatchStart&, const ChunkBatchStart&) = default;
};
Result<ChunkBatchStart> decode(PacketReader& reader, Tag<ChunkBatchStart>);
PacketBuf encode(const ChunkBatchStart& packet);

// Clientbound 0x1D: the reason is an NBT text component, kept as plain text.
struct Disconnect {
    static constexpr std::int32_t ID = 0x1D;
    static constexpr const char* NAME = "play disconnect";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::string reason;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
Result<Disconnect> decode(PacketReader& reader, Tag<Disconnect>);
PacketBuf encode(const Disconnect& packet);

// Clientbound 0x26; answered with KeepAliveResponse carrying the same id.
struct KeepAlive {
    static constexpr std::int32_t ID = 0x26;
    static constexpr const char* NAME = "play keep alive";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::int64_t id = 0;
    friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};
// Fails with "keep alive id".
Result<KeepAlive> decode(PacketReader& reader, Tag<KeepAlive>);
PacketBuf encode(const KeepAlive& packet);

// Clientbound 0x27: chunk data and update light. Its body is the chunk column layout that
// world::decode_chunk_column reads; there is no codec of its own here.
struct ChunkData {
    static constexpr std::int32_t ID = 0x27;
    static constexpr const char* NAME = "play chunk data";
    static constexpr Bound BOUND = Bound::Clientbound;
};

// Clientbound 0x2B, login (play). Required fields fail with their name; optional ones keep the
// defaults below when the body runs out.
struct Login {
    static constexpr std::int32_t ID = 0x2B;
    static constexpr const char* NAME = "play login";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::int32_t entity_id = 0;
    bool hardcore = false;
    std::vector<std::string> dimensions;
    std::int32_t max_players = 0;
    std::int32_t view_distance = 0;
    std::int32_t simulation_distance = 0;
    bool reduced_debug_info = false;
    bool enable_respawn_screen = true;
    bool do_limited_crafting = false;
    std::int32_t dimension_type = 0;
    std::string dimension_name;
    std::int64_t hashed_seed = 0;
    std::uint8_t game_mode = 0;
    std::int8_t previous_game_mode = -1;
    bool is_debug = false;
    bool is_flat = false;
    bool has_death_location = false;
    std::optional<std::string> death_dimension;
    std::optional<wire::Position> death_location;
    std::int32_t portal_cooldown = 0;
    bool enforces_secure_chat = false;
    friend bool operator==(const Login&, const Login&) = default;
};
// Fails with "entity id", "dimension count", "dimension name", "max players", "view distance",
// "simulation distance", "dimension type", "hashed seed", "death dimension" or "portal cooldown".
Result<Login> decode(PacketReader& reader, Tag<Login>);
PacketBuf encode(const Login& packet);

// Clientbound 0x35; answered with Pong carrying the same id.
struct Ping {
    static constexpr std::int32_t ID = 0x35;
    static constexpr const char* NAME = "play ping";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::int32_t id = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
// Fails with "ping id".
Result<Ping> decode(PacketReader& reader, Tag<Ping>);
PacketBuf encode(const Ping& packet);

// Clientbound 0x40, synchronize player position; answered with ConfirmTeleportation.
struct SynchronizePlayerPosition {
    static constexpr std::int32_t ID = 0x40;
    static constexpr const char* NAME = "play synchronize player position";
    static constexpr Bound BOUND = Bound::Clientbound;
    double x = 0;
    double y = 0;
    double z = 0;
    float yaw = 0;
    float pitch = 0;
    std::uint8_t flags = 0;  // bit set: that coordinate is relative
    std::int32_t teleport_id = 0;
    friend bool operator==(const SynchronizePlayerPosition&, const SynchronizePlayerPosition&) = default;
};
// Fails with "position", "rotation", "flags" or "teleport id".
Result<SynchronizePlayerPosition> decode(PacketReader& reader, Tag<SynchronizePlayerPosition>);
PacketBuf encode(const SynchronizePlayerPosition& packet);

// Where the player is after `teleport`: x, y and z with a relative flag (0x01, 0x02, 0x04) are
// added to where it was (the origin when nothing was known yet).
std::array<double, 3> position_after(const std::optional<std::array<double, 3>>& before,
                                     const SynchronizePlayerPosition& teleport);

// Serverbound 0x06: a chat message. Unsigned messages (no profile key) leave the signature out;
// offline-mode servers and servers that do not enforce secure chat accept them.
struct ChatMessage {
    static constexpr std::int32_t ID = 0x06;
    static constexpr const char* NAME = "play chat message";
    static constexpr Bound BOUND = Bound::Serverbound;
    static constexpr std::size_t MAX_LENGTH = 256;
    std::string message;
    std::int64_t timestamp_ms = 0;
    std::int64_t salt = 0;
    std::optional<wire::Bytes> signature;  // 256 bytes when present
    std::int32_t message_count = 0;
    std::array<std::uint8_t, 3> acknowledged{};  // the last 20 seen messages, one bit each
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
// Fails with "message", "timestamp", "salt", "signature", "message count" or "acknowledged".
Result<ChatMessage> decode(PacketReader& reader, Tag<ChatMessage>);
PacketBuf encode(const ChatMessage& packet);

// Serverbound 0x00.
struct ConfirmTeleportation {
    static constexpr std::int32_t ID = 0x00;
    static constexpr const char* NAME = "play confirm teleportation";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int32_t teleport_id = 0;
    friend bool operator==(const ConfirmTeleportation&, const ConfirmTeleportation&) = default;
};
// Fails with "teleport id".
Result<ConfirmTeleportation> decode(PacketReader& reader, Tag<ConfirmTeleportation>);
PacketBuf encode(const ConfirmTeleportation& packet);

// Serverbound 0x08: how many chunk columns a tick the client wants next.
struct ChunkBatchReceived {
    static constexpr std::int32_t ID = 0x08;
    static constexpr const char* NAME = "play chunk batch received";
    static constexpr Bound BOUND = Bound::Serverbound;
    float chunks_per_tick = 0;
    friend bool operator==(const ChunkBatchReceived&, const ChunkBatchReceived&) = default;
};
// Fails with "chunks per tick".
Result<ChunkBatchReceived> decode(PacketReader& reader, Tag<ChunkBatchReceived>);
PacketBuf encode(const ChunkBatchReceived& packet);

// Serverbound 0x18.
struct KeepAliveResponse {
    static constexpr std::int32_t ID = 0x18;
    static constexpr const char* NAME = "play keep alive response";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int64_t id = 0;
    friend bool operator==(const KeepAliveResponse&, const KeepAliveResponse&) = default;
};
Result<KeepAliveResponse> decode(PacketReader& reader, Tag<KeepAliveResponse>);
PacketBuf encode(const KeepAliveResponse& packet);

// Serverbound 0x27.
struct Pong {
    static constexpr std::int32_t ID = 0x27;
    static constexpr const char* NAME = "play pong";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int32_t id = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};
Result<Pong> decode(PacketReader& reader, Tag<Pong>);
PacketBuf encode(const Pong& packet);

}  // namespace quill::protocol::play
