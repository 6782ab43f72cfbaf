#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "protocol/codec.hpp"

namespace quill::protocol {

// A network NBT text component as the JSON form of the same component (compounds as objects,
// lists as arrays, numbers as numbers; byte, int and long arrays dropped). Bounded like
// read_nbt_text: MAX_TEXT_CHARS characters, wire::MAX_NBT_DEPTH levels.
Result<platform::json::Value> read_nbt_component(wire::PacketReader& reader);
void write_nbt_component(wire::PacketBuf& buf, const platform::json::Value& component);

// English texts by translation key ("chat.type.text" -> "<%s> %s").
using Translations = std::map<std::string, std::string, std::less<>>;
// The texts of the keys chat most often carries (chat types, joins and leaves, deaths, command
// answers, the chat-disabled notices).
const Translations& builtin_translations();

// The texts of the game's own English file (assets/minecraft/lang/en_us.json) in an installed
// client jar, over the built-in ones. Nothing when `jar` does not exist; an error when it exists
// but cannot be read as one.
Result<std::optional<Translations>> jar_translations(const std::filesystem::path& jar);

// A component as the game's client shows it, as plain text: `text`, a `translate` key filled with
// its `with` arguments (%s and %1$s; a key not known shows as the key and its arguments), then
// `extra`. At most MAX_TEXT_CHARS characters come out, whatever the nesting.
std::string render_component(const platform::json::Value& component, const Translations& translations);

namespace play {

// Clientbound 0x6C: a message from the server itself; `overlay` puts it on the action bar.
struct SystemChat {
    static constexpr std::int32_t ID = 0x6C;
    static constexpr const char* NAME = "play system chat";
    static constexpr Bound BOUND = Bound::Clientbound;
    platform::json::Value content;
    bool overlay = false;
};
Result<SystemChat> decode(PacketReader& reader, Tag<SystemChat>);
PacketBuf encode(const SystemChat& packet);

// How a chat type shows a message: a translation key filled with its parameters in order
// ("sender", "target", "content"), e.g. "chat.type.text" with sender then content for "<%s> %s".
struct ChatDecoration {
    std::string key;
    std::vector<std::string> parameters;
};

// The chat type of a player or disguised message: its registry id and the names it decorates.
struct BoundChatType {
    std::int32_t chat_type = 0;  // index into the chat_type registry
    platform::json::Value sender_name;
    std::optional<platform::json::Value> target_name;
    // A chat type the server wrote out in the packet instead of naming a registry entry (its
    // style and narration are not shown).
    std::optional<ChatDecoration> inline_decoration;
};

// Clientbound 0x39: a player's chat message, possibly signed.
struct PlayerChat {
    static constexpr std::int32_t ID = 0x39;
    static constexpr const char* NAME = "play player chat";
    static constexpr Bound BOUND = Bound::Clientbound;
    platform::Uuid sender;
    std::int32_t index = 0;
    std::optional<wire::Bytes> signature;  // 256 bytes
    std::string message;
    std::int64_t timestamp_ms = 0;
    std::int64_t salt = 0;
    std::optional<platform::json::Value> unsigned_content;
    std::int32_t filter_type = 0;  // 0 pass through, 1 fully filtered, 2 partially
    BoundChatType chat_type;
};
// Fails with the field that does not read.
Result<PlayerChat> decode(PacketReader& reader, Tag<PlayerChat>);
PacketBuf encode(const PlayerChat& packet);

// Clientbound 0x1E: chat with a chat type but no signature (a server's /say, a plugin's relay).
struct DisguisedChat {
    static constexpr std::int32_t ID = 0x1E;
    static constexpr const char* NAME = "play disguised chat";
    static constexpr Bound BOUND = Bound::Clientbound;
    platform::json::Value message;
    BoundChatType chat_type;
};
Result<DisguisedChat> decode(PacketReader& reader, Tag<DisguisedChat>);
PacketBuf encode(const DisguisedChat& packet);

// Clientbound 0x3C: the player died; the death message.
struct CombatDeath {
    static constexpr std::int32_t ID = 0x3C;
    static constexpr const char* NAME = "play combat death";
    static constexpr Bound BOUND = Bound::Clientbound;
    std::int32_t player_id = 0;
    platform::json::Value message;
};
Result<CombatDeath> decode(PacketReader& reader, Tag<CombatDeath>);
PacketBuf encode(const CombatDeath& packet);

// Clientbound 0x5D.
struct SetHealth {
    static constexpr std::int32_t ID = 0x5D;
    static constexpr const char* NAME = "play set health";
    static constexpr Bound BOUND = Bound::Clientbound;
    float health = 20;
    std::int32_t food = 20;
    float saturation = 5;
};
Result<SetHealth> decode(PacketReader& reader, Tag<SetHealth>);
PacketBuf encode(const SetHealth& packet);

// Clientbound 0x47: the player is back in a world (after death or a change of dimension).
inline constexpr std::int32_t RESPAWN_ID = 0x47;

// Serverbound 0x04: a command, without its slash, unsigned.
struct ChatCommand {
    static constexpr std::int32_t ID = 0x04;
    static constexpr const char* NAME = "play chat command";
    static constexpr Bound BOUND = Bound::Serverbound;
    static constexpr std::size_t MAX_LENGTH = 32767;
    std::string command;
};
Result<ChatCommand> decode(PacketReader& reader, Tag<ChatCommand>);
PacketBuf encode(const ChatCommand& packet);

// Serverbound 0x09: action 0 asks to respawn.
struct ClientCommand {
    static constexpr std::int32_t ID = 0x09;
    static constexpr const char* NAME = "play client command";
    static constexpr Bound BOUND = Bound::Serverbound;
    static constexpr std::int32_t PERFORM_RESPAWN = 0;
    std::int32_t action = PERFORM_RESPAWN;
};
Result<ClientCommand> decode(PacketReader& reader, Tag<ClientCommand>);
PacketBuf encode(const ClientCommand& packet);

// Serverbound 0x03: how many signed messages were seen since the last acknowledgement.
struct MessageAcknowledgement {
    static constexpr std::int32_t ID = 0x03;
    static constexpr const char* NAME = "play message acknowledgement";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::int32_t count = 0;
};
Result<MessageAcknowledgement> decode(PacketReader& reader, Tag<MessageAcknowledgement>);
PacketBuf encode(const MessageAcknowledgement& packet);

// Serverbound 0x07: the player's chat session, sent once in the world before signed chat. The
// key and its signature are the ones the services issued for the player.
struct PlayerSession {
    static constexpr std::int32_t ID = 0x07;
    static constexpr const char* NAME = "play player session";
    static constexpr Bound BOUND = Bound::Serverbound;
    static constexpr std::size_t MAX_KEY = 512;
    static constexpr std::size_t MAX_KEY_SIGNATURE = 4096;
    platform::Uuid session_id;
    std::int64_t expires_at_ms = 0;
    wire::Bytes public_key;     // DER SubjectPublicKeyInfo
    wire::Bytes key_signature;  // the services' signature of the key (publicKeySignatureV2)
};
Result<PlayerSession> decode(PacketReader& reader, Tag<PlayerSession>);
PacketBuf encode(const PlayerSession& packet);

}  // namespace play

// A player's chat key pair as the services issue it (DER), with what the server checks it by.
struct ChatKeys {
    wire::Bytes private_key;  // PKCS#8
    wire::Bytes public_key;   // SubjectPublicKeyInfo
    wire::Bytes key_signature;
    std::int64_t expires_at_ms = 0;
};

// The signed messages a client has seen, as it reports them with each message it sends: up to
// 20 tracked signatures, and how many arrived since the last report (the offset).
class LastSeenTracker {
public:
    static constexpr std::size_t SIZE = 20;
    // A signed message came (shown to the player).
    void add(wire::Bytes signature);
    // Messages seen since the last report or acknowledgement.
    std::int32_t offset() const { return offset_; }
    // Resets the offset, for a message acknowledgement packet.
    std::int32_t take_offset() { return std::exchange(offset_, 0); }

    struct Update {
        std::int32_t offset = 0;
        std::array<std::uint8_t, 3> acknowledged{};  // bit i: slot i (oldest first) is acknowledged
        std::vector<wire::Bytes> signatures;         // of the acknowledged slots, in that order
    };
    // The report that goes with the next message (and what its signature covers).
    Update update();

private:
    std::array<std::optional<wire::Bytes>, SIZE> slots_;
    std::size_t tail_ = 0;
    std::int32_t offset_ = 0;
};

// Why the game's server would refuse `message` as chat (and kick for it): more than 256
// characters, control characters, the section sign. Nothing when it would take it.
std::optional<std::string> chat_refusal(std::string_view message);

// What a chat message's signature covers: the version 1; the link (sender, session, index);
// the body (salt, time in seconds, the message's length and bytes, the last-seen signatures).
wire::Bytes chat_signature_input(const platform::Uuid& sender, const platform::Uuid& session, std::int32_t index,
                                 std::int64_t salt, std::int64_t timestamp_ms, std::string_view message,
                                 const std::vector<wire::Bytes>& last_seen);

// One line of chat as a player reads it.
struct ChatLine {
    // "system", "action_bar", "player", "disguised" or "death".
    std::string kind;
    std::string sender;               // the sender's name as text, empty for system lines
    std::string text;                 // the whole line, decorated as the game's client shows it
    platform::json::Value component;  // what the server sent: the content component
};

// Names the chat type registry entries (from the configuration state's registry data), so a
// message's chat type id finds its decoration: the vanilla ones by name, since the game's own data
// pack sends entries without their data.
class ChatTypes {
public:
    void set_names(std::vector<std::string> names) { names_ = std::move(names); }
    // "<%s> %s" for chat, "[%s] %s" for say_command, ...
    using Decoration = play::ChatDecoration;
    Decoration decoration(std::int32_t id) const;

private:
    std::vector<std::string> names_;
};

ChatLine chat_line(const play::SystemChat& packet, const Translations& translations);
ChatLine chat_line(const play::PlayerChat& packet, const ChatTypes& types, const Translations& translations);
ChatLine chat_line(const play::DisguisedChat& packet, const ChatTypes& types, const Translations& translations);
ChatLine chat_line(const play::CombatDeath& packet, const Translations& translations);

}  // namespace quill::protocol
