#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/rsa.hpp"
#include "platform/try.hpp"
#include "platform/uuid.hpp"
#include "protocol/chat.hpp"
#include "protocol/commands.hpp"
#include "protocol/play_packets.hpp"
#include "server.hpp"
#include "fixtures/chunk_fixture.hpp"

namespace quill::demo_server {

namespace {

namespace play = protocol::play;
using protocol::CommandNode;

play::Login login_packet(const ServerConfig& config) {
    play::Login login;
    login.entity_id = 1;
    login.dimensions = {"minecraft:overworld", "minecraft:the_nether", "minecraft:the_end"};
    login.max_players = config.max_players;
    login.view_distance = 10;
    login.simulation_distance = 10;
    login.dimension_name = "minecraft:overworld";
    login.hashed_seed = 0x5EED5EED5EED5EED;
    login.game_mode = 1;  // creative
    login.previous_game_mode = -1;
    login.enforces_secure_chat = config.secure_chat;
    return login;
}

// Columns within `view` of 0,0, nearest first, as the game's server sends them.
std::vector<std::pair<std::int32_t, std::int32_t>> columns_around(std::int32_t view) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (std::int32_t x = -view; x <= view; ++x) {
        for (std::int32_t z = -view; z <= view; ++z) out.emplace_back(x, z);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::max(std::abs(a.first), std::abs(a.second)) < std::max(std::abs(b.first), std::abs(b.second));
    });
    return out;
}

std::int64_t random_id() {
    std::array<std::uint8_t, 8> bytes{};
    platform::random_bytes(bytes);
    return static_cast<std::int64_t>(wire::PacketReader(bytes).read_u64("id").value_or(0));
}

// A small tree shaped like the game's own: the commands run_command answers, with message
// arguments where the game has them (say, msg and its alias tell), a redirect back to the root
// (execute run), and arguments of a few parsers with properties.
play::Commands command_tree() {
    auto argument = [](std::string name, std::int32_t parser, wire::Bytes properties,
                       std::vector<std::int32_t> children = {}) {
        return CommandNode::argument(std::move(name), parser, std::move(properties), std::move(children), true);
    };
    play::Commands tree;
    auto& n = tree.nodes;
    n.resize(1);
    n[0].children = {1, 3, 6, 7, 8, 9, 11, 13, 15, 17};
    n.push_back(CommandNode::literal("say", {2}));                   // 1
    n.push_back(argument("message", protocol::PARSER_MESSAGE, {}));  // 2
    n.push_back(CommandNode::literal("msg", {4}));                   // 3
    n.push_back(argument("targets", 6, {0x02}, {5}));                // 4 entity, players only
    n.back().executable = false;
    n.push_back(argument("message", protocol::PARSER_MESSAGE, {}));  // 5
    n.push_back(CommandNode::literal("list", {}, true));             // 6
    n.push_back(CommandNode::literal("kill", {}, true));             // 7
    n.push_back(CommandNode::literal("tell", {}));                   // 8
    n.back().redirect = 3;
    n.push_back(CommandNode::literal("setidletimeout", {10}));                          // 9
    n.push_back(argument("minutes", 3, {0x01, 0, 0, 0, 0}));                            // 10 integer, min 0
    n.push_back(CommandNode::literal("note", {12}));                                    // 11
    n.push_back(argument("text", protocol::PARSER_STRING, {protocol::STRING_GREEDY}));  // 12
    n.push_back(CommandNode::literal("function", {14}));                                // 13
    n.push_back(argument("name", 36, {}));                                              // 14 function
    n.back().suggestions = "minecraft:ask_server";
    n.push_back(CommandNode::literal("place", {16}));  // 15
    const std::string registry = "minecraft:worldgen/configured_feature";
    wire::PacketBuf key;
    key.write_string(registry);
    n.push_back(argument("feature", 46, key.take()));    // 16 resource_key
    n.push_back(CommandNode::literal("execute", {18}));  // 17
    n.push_back(CommandNode::literal("run", {}));        // 18
    n.back().redirect = 0;
    return tree;
}

// Ids in the chat_type registry the configuration state sent.
constexpr std::int32_t CHAT_TYPE_CHAT = 0;
constexpr std::int32_t CHAT_TYPE_WHISPER_IN = 2;
constexpr std::int32_t CHAT_TYPE_SAY = 4;

// The client's side of play as the server checks it: every keep alive answered with its id, the
// teleport confirmed, every batch acknowledged before the next is sent.
class PlayChecks {
public:
    PlayChecks(net::Connection& connection, net::Compression compression, std::string name)
        : connection_(connection), compression_(compression), name_(std::move(name)) {}

    template <class T>
    Status send(const T& packet) {
        return protocol::write_packet(connection_, packet, compression_);
    }

    Status send_keep_alive() {
        pending_keep_alive_ = random_id();
        return send(play::KeepAlive{*pending_keep_alive_});
    }

    // Reads client packets until `done()` holds; fails on a wrong answer.
    template <class Done>
    Status read_until(Done done) {
        while (!done()) {
            QUILL_TRY(read_one());
        }
        return {};
    }

    Status read_one() {
        auto packet = QUILL_TRY(connection_.read_packet(compression_));
        return handle(packet);
    }

    std::optional<float> take_batch_ack() { return std::exchange(batch_ack_, std::nullopt); }
    bool keep_alive_pending() const { return pending_keep_alive_.has_value(); }

private:
    Status handle(const net::Packet& packet) {
        switch (packet.id) {
            case play::ConfirmTeleportation::ID: {
                auto confirm = protocol::decode_body<play::ConfirmTeleportation>(packet.body);
                if (!confirm) return wrap(confirm.error(), "teleport confirmation");
                if (confirm->teleport_id != TELEPORT_ID)
                    return fail("teleport {} confirmed, not {}", confirm->teleport_id, TELEPORT_ID);
                log("play: teleport confirmed");
                return {};
            }
            case play::KeepAliveResponse::ID: {
                auto response = protocol::decode_body<play::KeepAliveResponse>(packet.body);
                if (!response) return wrap(response.error(), "keep alive");
                if (!pending_keep_alive_ || response->id != *pending_keep_alive_) {
                    return fail("keep alive answered with a different id");
                }
                pending_keep_alive_.reset();
                log("play: keep alive answered");
                return {};
            }
            case play::ChunkBatchReceived::ID: {
                auto received = protocol::decode_body<play::ChunkBatchReceived>(packet.body);
                if (!received) return wrap(received.error(), "chunk batch received");
                batch_ack_ = received->chunks_per_tick;
                return {};
            }
            case play::PlayerSession::ID: {
                auto session = protocol::decode_body<play::PlayerSession>(packet.body);
                if (!session) return wrap(session.error(), "player session");
                chat_session_ = std::move(*session);
                chat_index_in_session_ = 0;
                log("play: chat session");
                return {};
            }
            case play::ChatMessage::ID: {
                auto chat = protocol::decode_body<play::ChatMessage>(packet.body);
                if (!chat) return wrap(chat.error(), "chat message");
                log(fmt::format("play: chat {}{}", chat->message, signature_note(*chat)));
                // Echoed back as the player's chat, as a server shows a player their own message.
                play::PlayerChat echo;
                echo.sender = platform::offline_uuid(name_);
                echo.index = chat_index_++;
                echo.message = chat->message;
                echo.timestamp_ms = chat->timestamp_ms;
                echo.chat_type = {CHAT_TYPE_CHAT, platform::json::Value{{"text", name_}}, std::nullopt};
                return send(echo);
            }
            case play::ChatCommand::ID: {
                auto command = protocol::decode_body<play::ChatCommand>(packet.body);
                if (!command) return wrap(command.error(), "chat command");
                log(fmt::format("play: command {}", command->command));
                return run_command(command->command);
            }
            case play::SignedChatCommand::ID: {
                auto command = protocol::decode_body<play::SignedChatCommand>(packet.body);
                if (!command) return wrap(command.error(), "signed chat command");
                log(fmt::format("play: command {}", command->command));
                for (const auto& argument : command->arguments) {
                    log(fmt::format("play: command argument {}{}", argument.name, argument_note(*command, argument)));
                }
                auto ran = command->command;
                // execute run leads back to the root: what follows is the command.
                while (ran.starts_with("execute run ")) ran = ran.substr(12);
                return run_command(ran);
            }
            case play::ClientCommand::ID: {
                auto action = protocol::decode_body<play::ClientCommand>(packet.body);
                if (!action) return wrap(action.error(), "client command");
                if (action->action != play::ClientCommand::PERFORM_RESPAWN) return {};
                log("play: respawn");
                // The body of a respawn is of no concern to quill's client, which only notes it.
                QUILL_TRY(connection_.write_packet(play::RESPAWN_ID, {}, compression_));
                QUILL_TRY(send(play::SetHealth{20, 20, 5}));
                return send(play::SynchronizePlayerPosition{0.5, 80, 0.5, 0, 0, 0, TELEPORT_ID});
            }
            default: return {};  // movement and other play packets are of no concern here
        }
    }

    // A signed message is checked as a server checks it: the chat session's key over what the
    // client signed (this server sends no signed chat, so nothing was seen before it).
    std::string signature_note(const play::ChatMessage& chat) {
        if (!chat.signature) return "";
        if (!chat_session_) return " (signed without a chat session)";
        const auto input =
            protocol::chat_signature_input(platform::offline_uuid(name_), chat_session_->session_id,
                                           chat_index_in_session_++, chat.salt, chat.timestamp_ms, chat.message, {});
        auto verified = platform::rsa_verify_sha256(chat_session_->public_key, input, *chat.signature);
        return verified && *verified ? " (signature verified)" : " (signature does not verify)";
    }

    // An argument's signature is checked as a chat message's, over the text the server's own tree
    // finds for that argument in the command; each signed argument takes the next index.
    std::string argument_note(const play::SignedChatCommand& command,
                              const play::SignedChatCommand::Argument& argument) {
        if (!chat_session_) return " (signed without a chat session)";
        const auto arguments = protocol::signable_arguments(command_tree(), command.command);
        if (!arguments) return " (the command does not parse)";
        const auto found = std::find_if(arguments->begin(), arguments->end(),
                                        [&](const auto& known) { return known.name == argument.name; });
        if (found == arguments->end()) return " (not a signed argument)";
        const auto input = protocol::chat_signature_input(platform::offline_uuid(name_), chat_session_->session_id,
                                                          chat_index_in_session_++, command.salt, command.timestamp_ms,
                                                          found->value, {});
        auto verified = platform::rsa_verify_sha256(chat_session_->public_key, input, argument.signature);
        return verified && *verified ? " (signature verified)" : " (signature does not verify)";
    }

    // The few commands tests use: kill (a death and its message), kick, say (disguised chat),
    // msg (a whisper back); any other is answered as system chat.
    Status run_command(const std::string& command) {
        using platform::json::Value;
        if (command == "kill") {
            QUILL_TRY(send(play::SetHealth{0, 20, 5}));
            return send(play::CombatDeath{
                1, Value{{"translate", "death.attack.generic"}, {"with", Value::array({Value{{"text", name_}}})}}});
        }
        if (command == "kick") {
            log("kicked by command");
            QUILL_TRY(connection_.write_packet(play::Disconnect::ID, kick_reason_nbt("by command"), compression_));
            return fail("kicked by command");
        }
        if (command.starts_with("say ")) {
            return send(play::DisguisedChat{Value(command.substr(4)),
                                            {CHAT_TYPE_SAY, Value{{"text", "Server"}}, std::nullopt}});
        }
        if (command.starts_with("msg ")) {
            return send(play::DisguisedChat{Value(command.substr(4)),
                                            {CHAT_TYPE_WHISPER_IN, Value{{"text", "Alex"}}, std::nullopt}});
        }
        return send(play::SystemChat{Value{{"text", "ran /" + command}}, false});
    }

    net::Connection& connection_;
    net::Compression compression_;
    std::string name_;
    std::int32_t chat_index_ = 0;
    std::optional<play::PlayerSession> chat_session_;
    std::int32_t chat_index_in_session_ = 0;
    std::optional<std::int64_t> pending_keep_alive_;
    std::optional<float> batch_ack_;

public:
    static constexpr std::int32_t TELEPORT_ID = 1;
};

// Clientbound 0x64, update time: world age and time of day (i64 each). Only --chatter sends it,
// and quill's client has no use for its fields, so it is written raw.
constexpr std::int32_t UPDATE_TIME_ID = 0x64;

// What --chatter sends each second: the clock moving on, and a line of chat from another player,
// the traffic a client idling on a busy server takes.
class Chatter {
public:
    Status send(PlayChecks& client, net::Connection& connection, net::Compression compression) {
        ++seconds_;
        const std::int64_t ticks = seconds_ * 20;
        wire::PacketBuf time;
        time.write_i64(ticks);         // world age
        time.write_i64(6000 + ticks);  // time of day, from noon
        QUILL_TRY(connection.write_packet(UPDATE_TIME_ID, time.bytes(), compression));
        play::PlayerChat chat;
        chat.sender = platform::offline_uuid("Alex");
        chat.index = index_++;
        chat.message = fmt::format("tick {}", seconds_);
        chat.timestamp_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        chat.chat_type = {CHAT_TYPE_CHAT, platform::json::Value{{"text", "Alex"}}, std::nullopt};
        return client.send(chat);
    }

private:
    std::int64_t seconds_ = 0;
    std::int32_t index_ = 0;  // Alex's own chain of messages
};

}  // namespace

wire::Bytes kick_reason_nbt(const std::string& reason) {
    auto write_string = [](wire::PacketBuf& buf, std::string_view name, std::string_view value) {
        buf.write_u8(0x08);
        buf.write_u16(static_cast<std::uint16_t>(name.size()));
        buf.write_bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
        value = value.substr(0, 0xFFFF);
        buf.write_u16(static_cast<std::uint16_t>(value.size()));
        buf.write_bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
    };
    wire::PacketBuf buf;
    buf.write_u8(0x0A);
    write_string(buf, "text", "Kicked: ");
    buf.write_u8(0x09);  // extra: a list of one compound
    buf.write_u16(5);
    buf.write_bytes({reinterpret_cast<const std::uint8_t*>("extra"), 5});
    buf.write_u8(0x0A);
    buf.write_i32(1);
    write_string(buf, "text", reason);
    buf.write_u8(0x00);
    buf.write_u8(0x00);
    return buf.take();
}

Status serve_play(net::Connection& connection, const ServerConfig& config, net::Compression compression,
                  const std::string& name) {
    PlayChecks client(connection, compression, name);
    QUILL_TRY(client.send(login_packet(config)));
    // Clients in play, counted over the server's life (each client has a thread of its own).
    static std::atomic<std::uint64_t> arrivals{0};
    const std::uint64_t arrival = ++arrivals;
    if (config.kick == KickState::Play || (config.kick_every > 0 && arrival % config.kick_every == 0)) {
        log("kicked in play");
        return connection.write_packet(play::Disconnect::ID, kick_reason_nbt(config.kick_reason), compression);
    }
    QUILL_TRY(client.send(command_tree()));
    QUILL_TRY(client.send(play::SynchronizePlayerPosition{0.5, 80, 0.5, 0, 0, 0, PlayChecks::TELEPORT_ID}));
    QUILL_TRY(client.send_keep_alive());

    const auto columns = columns_around(config.view);
    std::size_t next = 0;
    std::size_t batch_size = 9;  // the first batch, before the client has said what it takes
    for (int batch = 1; next < columns.size(); ++batch) {
        const std::size_t first = next;
        const std::size_t end = std::min(columns.size(), next + batch_size);
        QUILL_TRY(client.send(play::ChunkBatchStart{}));
        for (; next < end; ++next) {
            const auto body =
                fixtures::encode_chunk_body(fixtures::terrain_column(columns[next].first, columns[next].second));
            QUILL_TRY(connection.write_packet(play::ChunkData::ID, body, compression));
        }
        QUILL_TRY(client.send(play::ChunkBatchFinished{static_cast<std::int32_t>(end - first)}));
        std::optional<float> rate;
        QUILL_TRY(client.read_until([&] { return (rate = client.take_batch_ack()).has_value(); }));
        log(fmt::format("play: batch {} acknowledged ({:.1f} chunks per tick)", batch, *rate));
        batch_size = static_cast<std::size_t>(std::clamp(std::lround(*rate), 1L, 64L));
        if (!client.keep_alive_pending()) {
            QUILL_TRY(client.send_keep_alive());
        }
    }
    log("play: all columns sent");
    // A keep alive after each second in which nothing came, until the client leaves; with
    // --chatter, also the chatter every second, whether or not the client talks.
    using Clock = std::chrono::steady_clock;
    constexpr auto PERIOD = std::chrono::seconds(1);
    // wait_readable waits whole milliseconds, rounded down: a deadline less than one away is due.
    const auto due = [](Clock::time_point at) { return Clock::now() + std::chrono::milliseconds(1) > at; };
    Chatter chatter;
    auto quiet_since = Clock::now();  // the last read, or the last keep alive sent
    auto next_chatter = quiet_since + PERIOD;
    for (;;) {
        const auto keep_alive_at = quiet_since + PERIOD;
        auto until = keep_alive_at;
        if (config.chatter) {
            until = client.keep_alive_pending() ? next_chatter : std::min(keep_alive_at, next_chatter);
        }
        const bool ready = QUILL_TRY(connection.wait_readable(until));
        if (config.chatter && due(next_chatter)) {
            QUILL_TRY(chatter.send(client, connection, compression));
            next_chatter += PERIOD;
            // After a stall (a slow client), the next one a period on, not a burst to catch up.
            if (due(next_chatter)) next_chatter = Clock::now() + PERIOD;
        }
        if (ready) {
            QUILL_TRY(client.read_one());
            quiet_since = Clock::now();
        } else if (!client.keep_alive_pending()) {
            if (due(keep_alive_at)) {
                QUILL_TRY(client.send_keep_alive());
                quiet_since = Clock::now();
            }
        } else if (!config.chatter) {
            // Nothing else to send: the unanswered keep alive is waited for.
            QUILL_TRY(client.read_one());
            quiet_since = Clock::now();
        }
    }
}

}  // namespace quill::demo_server
