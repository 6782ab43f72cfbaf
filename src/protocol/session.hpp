#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.hpp"
#include "net/event_loop.hpp"
#include "net/resolver.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "protocol/chat.hpp"
#include "protocol/commands.hpp"
#include "protocol/configuration_packets.hpp"
#include "protocol/login_packets.hpp"
#include "protocol/play_packets.hpp"
#include "world/chunk.hpp"

namespace quill::protocol {

// What a session tells its caller while it runs. The session itself prints nothing; every hook
// has a default that does nothing.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // The connection is up (sessions that connect themselves: open, SessionRun).
    virtual void on_connected() {}
    // The server set compression (the threshold as sent, -1 when the body had none).
    virtual void on_compression(std::int32_t /*threshold*/) {}
    // The server asked for encryption and needs the player's session join for `server_hash`
    // before the response is written (an online-mode server checks the join as soon as the
    // response arrives). The caller's sign-in decides which join, if any. A failure ends the
    // session with its error.
    virtual Status on_join_needed(std::string_view /*server_hash*/) { return {}; }
    // Both directions are encrypted from here on.
    virtual void on_encryption(std::string_view /*server_id*/, std::string_view /*server_hash*/) {}
    virtual void on_login_success(const login::LoginSuccess&) {}
    virtual void on_registry_data(const configuration::RegistryData&) {}
    virtual void on_play_login(const play::Login&) {}
    // The server placed the player (each teleport, the first being the spawn).
    virtual void on_position(const play::SynchronizePlayerPosition&) {}
    // A chunk column decoded, with its count of non-air blocks. The column lives for the call.
    virtual void on_column(const world::ChunkColumn& /*column*/, std::uint64_t /*non_air*/) {}
    // A chunk column counted without being decoded (SessionRun without decoding).
    virtual void on_column_skipped() {}
    // The server's keep alive in the play state, answered.
    virtual void on_keep_alive() {}
    // A chunk column that did not decode; the session goes on.
    virtual void on_column_error(const Error&) {}
    // A diagnostic line of the chunk decoder (a section it stopped at), without line break.
    virtual void on_chunk_diagnostic(std::string_view) {}
    // A line of chat (system, action bar, player, disguised, death), rendered.
    virtual void on_chat(const ChatLine&) {}
    // A chat packet that did not decode; the session goes on.
    virtual void on_chat_error(const Error&) {}
    virtual void on_health(float /*health*/, std::int32_t /*food*/) {}
    // The player died (the death message as text); a client command asks to respawn.
    virtual void on_death(std::string_view /*message*/) {}
    // The server placed the player in a world again (after death, or another dimension).
    virtual void on_respawn() {}
    // The server ended the session; the whole reason as plain, visible text (the error's
    // "disconnected: ..." line shows only its first 1,024 characters).
    virtual void on_disconnect(std::string_view /*reason*/) {}
    // Asked after each play packet: true leaves the world at once.
    virtual bool wants_to_leave() { return false; }
};

// How the login state runs: the two login commands differ here.
struct LoginRules {
    // An encryption request is answered; otherwise it is an unexpected packet (offline login).
    bool allow_encryption = true;
    // A negative set-compression threshold keeps plain frames; otherwise it selects the
    // compressed frame layout with nothing compressed.
    bool negative_threshold_is_plain = false;
    // The login is all there is: after the login success nothing more is asked of the server.
    // Otherwise the configuration state starts at once (the client information goes out with the
    // acknowledgement), whether or not `configure` has been called yet.
    bool stop_after_login = false;
};

struct PlayLoginReport;

// When to leave the play state: once a login (play) packet has arrived, `columns` columns have
// decoded and `duration` has passed since play began (all of them).
struct StayRule {
    std::uint64_t columns = 1;
    std::optional<std::chrono::milliseconds> duration;
};

// Whole-exchange limits of the states before the world is joined; each read also has the
// connection's own time-out.
inline constexpr std::chrono::seconds STAGE_DEADLINE{60};

struct LoginOutcome {
    login::LoginSuccess success;
    std::string server_id;       // empty without an encryption request
    std::string server_id_hash;  // likewise
};

struct PlayOutcome {
    play::Login login;
    std::uint64_t chunks_loaded = 0;
    std::uint64_t non_air_blocks = 0;
    std::uint64_t batches_acknowledged = 0;
};

// The client's side of one connection: reads frames, decodes them with the packet tables,
// answers what the game's client answers (keep alives, pings, known packs, teleports, chunk
// batches, finish acknowledgements) and reports events to the observer. It runs on an event
// loop: its own (the blocking steps below turn it until the step is done) or a caller's, where
// `start` runs the whole session without waiting and many sessions share the loop.
class Session {
public:
    // A session on a loop of its own, on a connected socket (test peers, benchmarks) that has
    // sent nothing yet (or is in the state the next call expects).
    Session(int fd, SessionObserver& observer, net::Compression compression = net::Compression::off());

    // Connects and sends the handshake for the login state, on a loop of its own.
    static Result<Session> open(std::string_view host, std::uint16_t port, SessionObserver& observer);

    // Login start through login success and its acknowledgement. Disconnects fail with
    // "disconnected: {reason}"; other packets with "unexpected login packet 0x..".
    Result<LoginOutcome> login(const login::LoginStart& start, const LoginRules& rules);
    // The configuration state; yields the number of registry data packets.
    Result<std::uint64_t> configure();
    // The play state until the rule is met (or the observer wants to leave). A chunk batch open
    // when the rule is met is read to its end and acknowledged; columns past the rule are not
    // decoded.
    Result<PlayOutcome> play(const StayRule& rule);
    // The play state driven from the caller's own loop (a window's frames) instead: `enter_play`
    // once after `configure`, then `play_some` as often as the loop comes round. It handles the
    // packets that have arrived, as `play` does, and never waits for the server. It fails as
    // `play` does, when no login (play) packet came within the stage limit, or when no packet has
    // come for the connection's time-out.
    void enter_play();
    Status play_some(std::chrono::steady_clock::time_point until);
    // What the play state has seen so far (its login is empty until the packet came).
    const PlayOutcome& play_progress() const;
    bool in_world() const;
    // Leaves with an orderly close (see net::Stream::close_gracefully), waiting for it.
    void leave();

    // The whole-exchange limit of each state before the world is joined (STAGE_DEADLINE).
    void set_stage_limit(std::chrono::milliseconds limit);

    // Switches both directions to encryption with `secret` (a session resumed mid-stream).
    Status enable_encryption(std::span<const std::uint8_t> secret);
    net::Compression compression() const;

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    struct Impl;

private:
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A whole session on a caller's loop, for commands that hold many (or do other work beside
// one): connect, handshake, login, configuration and play until `rule` is met or `stop` is
// called, then an orderly close; `done` reports the outcome from the loop. Dropping it ends
// the session at once.
class SessionRun {
public:
    using Done = std::function<void(Result<PlayLoginReport>)>;
    struct Options {
        std::string host;
        std::uint16_t port = 25565;
        login::LoginStart start;
        StayRule rule;
        std::chrono::milliseconds connect_timeout = net::IO_TIMEOUT;
        std::chrono::milliseconds stage_limit = STAGE_DEADLINE;
        // Columns are decoded (and reported to the observer) or only counted.
        bool decode_columns = true;
        // The texts chat is rendered with; the built-in ones when not given. Must outlive the run.
        const Translations* translations = nullptr;
        // The player's chat keys: on an encrypted (online-mode) connection the chat session is
        // sent after joining and send_chat signs what it sends.
        std::optional<ChatKeys> chat_keys;
    };

    SessionRun(net::EventLoop& loop, net::Resolver* resolver, SessionObserver& observer, Options options, Done done);
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;
    ~SessionRun();

    // Leaves the world now (an orderly close), reported as a success.
    void stop();
    bool finished() const;
    // Sends a play packet (commands, respawns) while in the world; ignored otherwise.
    void send(std::int32_t id, std::span<const std::uint8_t> body);
    // Sends a chat message while in the world, with the last-seen report the server expects and,
    // in a chat session, signed; a line starting with "/" is a command (send_command). In a chat
    // session, what is sent before the server's command tree (or the first position) came waits
    // for it, in order. Fails only when signing fails (nothing is sent then).
    Status send_chat(std::string_view message);
    // Sends a command (without its slash) while in the world: in a chat session, one whose message
    // arguments the server's command tree names goes out with those arguments signed; otherwise
    // unsigned. Fails only when signing fails or the command cannot be sent (nothing is sent then).
    Status send_command(std::string_view command);
    // Chat goes out signed: the session was opened with the server.
    bool signs_chat() const;
    bool in_world() const;
    // Bytes received from the server so far.
    std::uint64_t bytes_received() const;

private:
    std::unique_ptr<Session::Impl> impl_;
};

// What the server's login success said to `login_offline`.
struct OfflineLoginReport {
    platform::Uuid uuid;
    std::string name;
    std::int32_t property_count = 0;
};

platform::json::Ordered to_json(const OfflineLoginReport& report);

// The report of `login-play`.
struct PlayLoginReport {
    play::Login login;
    std::uint64_t registry_packets = 0;
    std::uint64_t chunks_loaded = 0;
    std::uint64_t non_air_blocks = 0;
    std::string server_id;
    std::string server_id_hash;
};

platform::json::Ordered to_json(const PlayLoginReport& report);

// Login against an offline-mode server: login start, optional set compression, login success,
// acknowledgement, then an orderly close. An encryption request is an unexpected packet.
Result<OfflineLoginReport> login_offline(std::string_view host, std::uint16_t port, std::string_view name,
                                         SessionObserver& observer);

// A whole session for the player `name` with `uuid`: handshake, login (encryption and compression
// as the server asks, the session join through the observer), configuration, and play until
// `rule` is met; then an orderly close.
Result<PlayLoginReport> login_play(std::string_view host, std::uint16_t port, std::string_view name,
                                   const platform::Uuid& uuid, SessionObserver& observer, const StayRule& rule = {});

}  // namespace quill::protocol
