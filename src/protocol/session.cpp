#include "protocol/session.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/rsa.hpp"
#include "net/socket.hpp"
#include "net/stream.hpp"
#include "platform/try.hpp"
#include "protocol/handshake.hpp"
#include "protocol/chat.hpp"
#include "protocol/commands.hpp"
#include "protocol/login.hpp"
#include "protocol/text_component.hpp"
#include "world/decode.hpp"

namespace quill::protocol {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> disconnected(SessionObserver& observer, const std::string& reason) {
    observer.on_disconnect(reason);
    // The observer has the whole reason; the error's line shows its start.
    return fail("disconnected: {}", shorten_for_line(reason));
}

template <class T>
Result<T> decode_packet(const net::Packet& packet) {
    return decode_body<T>(packet.body);
}

// How many chunk columns a tick the client asks for after a batch: the share of a tick it gives
// to chunk work (7 ms of 50) over the mean time a column took, over the last 50 batches. When
// the session is stepped from a caller's loop, only the time spent in the steps counts: the
// time between them belongs to the caller (a window drawing), not to the columns.
class ChunkRate {
public:
    void batch_started() {
        started_ = Clock::now();
        counted_ = Clock::duration::zero();
        open_ = true;
        running_ = true;
    }
    void pause() {
        if (open_ && running_) counted_ += Clock::now() - started_;
        running_ = false;
    }
    void resume() {
        if (open_ && !running_) started_ = Clock::now();
        running_ = true;
    }

    float after_batch(std::int32_t size) {
        if (open_ && size > 0) {
            const auto elapsed = counted_ + (running_ ? Clock::now() - started_ : Clock::duration::zero());
            const double nanos =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
            const double sample = nanos / size;
            mean_ = (mean_ * static_cast<double>(samples_) + sample) / static_cast<double>(samples_ + 1);
            samples_ = std::min<std::uint32_t>(samples_ + 1, 49);
        }
        open_ = false;
        return static_cast<float>(std::clamp(7'000'000.0 / std::max(mean_, 1.0), 0.01, 64.0));
    }

private:
    Clock::time_point started_{};
    Clock::duration counted_{};
    bool open_ = false;
    bool running_ = true;
    double mean_ = 2'000'000.0;  // nanoseconds per column before any batch was measured
    std::uint32_t samples_ = 1;
};

// Where the play state stands; kept by the session so that it can be stepped.
struct PlayState {
    std::optional<play::Login> login;
    PlayOutcome outcome;
    ChunkRate rate;
    bool batch_open = false;
    // A rule met: chunk data is read to the end of the open batch but no longer decoded.
    bool leaving = false;
};

enum class Phase { Connecting, Login, LoggedIn, Configuration, Play };

}  // namespace

// One session's state machine on a stream: every packet is handled as it arrives, in the phase
// it belongs to. The blocking steps of Session and the whole run of SessionRun drive the same
// machine; they differ only in who turns the loop and what happens at each phase's end.
struct Session::Impl final : net::Stream::Handler {
    Impl(net::EventLoop* shared_loop, SessionObserver& observer)
        : own_loop(shared_loop == nullptr ? std::make_unique<net::EventLoop>() : nullptr),
          loop(shared_loop == nullptr ? own_loop.get() : shared_loop), observer(&observer), stream(*loop, *this) {}

    std::unique_ptr<net::EventLoop> own_loop;
    net::EventLoop* loop;
    SessionObserver* observer;
    net::Stream stream;
    std::chrono::milliseconds stage_limit = STAGE_DEADLINE;
    Phase phase = Phase::Connecting;
    bool connected = false;
    std::optional<Status> ended;
    LoginRules rules;
    LoginOutcome login_outcome;
    std::uint64_t registry_packets = 0;
    ChatTypes chat_types;
    // Signed player messages seen, reported with each message sent and acknowledged past 64.
    LastSeenTracker last_seen;
    std::optional<ChatKeys> chat_keys;
    // The chat session, once its packet went out; messages signed in it count from 0.
    std::optional<platform::Uuid> chat_session;
    std::int32_t chat_index = 0;
    // The server's command tree, which says which command arguments are signed.
    std::optional<play::Commands> commands;
    // In a chat session, chat and commands wait for the command tree (or the first position, which
    // the game's server sends after it), so a command typed at once is signed as the tree says.
    struct HeldLine {
        bool command = false;
        std::string text;
    };
    std::vector<HeldLine> held;
    bool talk_ready = false;
    std::unique_ptr<PlayState> playing;
    std::optional<StayRule> rule;
    std::optional<Clock::time_point> stay_end;
    std::optional<net::EventLoop::TimerId> stay_timer;
    bool decode_columns = true;
    const Translations* translations = &builtin_translations();
    // A whole run on a caller's loop: each phase leads into the next, and the end is reported.
    bool autopilot = false;
    SessionRun::Done done;

    ~Impl() override {
        if (stay_timer) loop->cancel(*stay_timer);
    }

    template <class T>
    void send(const T& packet) {
        stream.send(T::ID, encode(packet).bytes());
    }

    void set_stage_deadline(const char* stage) {
        stream.set_deadline(Clock::now() + stage_limit, fmt::format("{} {}", stage, net::timed_out_text(stage_limit)));
    }

    void on_connected() override {
        connected = true;
        observer->on_connected();
    }

    void on_closed(const Status& outcome) override {
        ended = outcome;
        if (autopilot) report();
    }

    Status on_packet(net::Packet& packet) override {
        switch (phase) {
            case Phase::Login: return handle_login(packet);
            // Leaving after a login that was all there was to do.
            case Phase::LoggedIn: return {};
            case Phase::Configuration: return handle_configuration(packet);
            case Phase::Play: {
                QUILL_TRY(handle_play(packet));
                check_rule();
                return {};
            }
            case Phase::Connecting: break;
        }
        return fail("packet 0x{:02x} before the login state", packet.id);
    }

    void begin_login(const login::LoginStart& start, const LoginRules& login_rules) {
        rules = login_rules;
        phase = Phase::Login;
        set_stage_deadline("login");
        send(start);
    }

    Status handle_login(net::Packet& packet) {
        switch (packet.id) {
            case login::Disconnect::ID: {
                auto disconnect = QUILL_TRY(decode_packet<login::Disconnect>(packet));
                return disconnected(*observer, flatten_json_text(disconnect.reason));
            }
            case login::EncryptionRequest::ID: {
                if (!rules.allow_encryption) return unexpected_packet("login", packet.id);
                auto request = QUILL_TRY(decode_packet<login::EncryptionRequest>(packet));
                std::array<std::uint8_t, 16> secret{};
                platform::random_bytes(secret);
                auto sealed_secret = QUILL_TRY(platform::rsa_encrypt_pkcs1(request.public_key, secret));
                auto sealed_token = QUILL_TRY(platform::rsa_encrypt_pkcs1(request.public_key, request.verify_token));
                login_outcome.server_id_hash = server_hash(request.server_id, secret, request.public_key);
                login_outcome.server_id = std::move(request.server_id);
                QUILL_TRY(observer->on_join_needed(login_outcome.server_id_hash));
                send(login::EncryptionResponse{std::move(sealed_secret), std::move(sealed_token)});
                // A repeated request is answered inside the cipher already running; it is not re-keyed.
                if (!stream.encrypted()) {
                    QUILL_TRY(stream.enable_encryption(secret));
                    observer->on_encryption(login_outcome.server_id, login_outcome.server_id_hash);
                }
                return {};
            }
            case login::SetCompression::ID: {
                auto set = QUILL_TRY(decode_packet<login::SetCompression>(packet));
                observer->on_compression(set.threshold);
                stream.set_compression(set.threshold < 0 && rules.negative_threshold_is_plain
                                           ? net::Compression::off()
                                           : net::Compression::on(set.threshold));
                return {};
            }
            case login::LoginSuccess::ID: {
                auto success = QUILL_TRY(decode_packet<login::LoginSuccess>(packet));
                observer->on_login_success(success);
                login_outcome.success = std::move(success);
                send(login::LoginAcknowledged{});
                phase = Phase::LoggedIn;
                stream.set_deadline(std::nullopt);
                if (!rules.stop_after_login) begin_configuration();
                return {};
            }
            default: return unexpected_packet("login", packet.id);
        }
    }

    void begin_configuration() {
        phase = Phase::Configuration;
        set_stage_deadline("configuration");
        send(configuration::ClientInformation{});
    }

    Status handle_configuration(net::Packet& packet) {
        switch (packet.id) {
            case configuration::Disconnect::ID: {
                auto disconnect = decode_packet<configuration::Disconnect>(packet);
                if (!disconnect) return wrap(std::move(disconnect.error()), "disconnect reason");
                return disconnected(*observer, disconnect->reason);
            }
            case configuration::FinishConfiguration::ID:
                send(configuration::AcknowledgeFinishConfiguration{});
                start_play();
                return {};
            case configuration::KeepAlive::ID: {
                auto keep_alive = QUILL_TRY(decode_packet<configuration::KeepAlive>(packet));
                send(configuration::KeepAliveResponse{keep_alive.id});
                return {};
            }
            case configuration::Ping::ID: {
                auto ping = QUILL_TRY(decode_packet<configuration::Ping>(packet));
                send(configuration::Pong{ping.id});
                return {};
            }
            case configuration::RegistryData::ID: {
                auto registry = QUILL_TRY(decode_packet<configuration::RegistryData>(packet));
                ++registry_packets;
                if (registry.registry_id == "minecraft:chat_type") {
                    std::vector<std::string> names;
                    for (const auto& entry : registry.entries) names.push_back(entry.id);
                    chat_types.set_names(std::move(names));
                }
                observer->on_registry_data(registry);
                return {};
            }
            case configuration::SelectKnownPacks::ID: {
                QUILL_TRY(decode_packet<configuration::SelectKnownPacks>(packet));
                send(configuration::KnownPacks{});
                return {};
            }
            default: return {};
        }
    }

    void start_play() {
        phase = Phase::Play;
        if (playing) return;
        set_stage_deadline("joining the world");
        playing = std::make_unique<PlayState>();
        if (autopilot && rule) set_rule(*rule);
    }

    // From here the play state ends once `stay` is met.
    void set_rule(const StayRule& stay) {
        rule = stay;
        if (stay.duration) {
            stay_end = Clock::now() + *stay.duration;
            stay_timer = loop->at(*stay_end, [this] {
                stay_timer.reset();
                check_rule();
            });
        }
        check_rule();
    }

    bool rule_met() const {
        const PlayState& state = *playing;
        return rule && state.login && state.outcome.chunks_loaded >= rule->columns &&
               (!stay_end || Clock::now() >= *stay_end);
    }

    // The play state's goal: leaving, with no chunk batch left open.
    bool play_done() const { return playing && playing->leaving && !playing->batch_open; }

    void check_rule() {
        if (!playing || ended) return;
        playing->leaving = playing->leaving || rule_met() || observer->wants_to_leave();
        if (autopilot && play_done()) stream.close_gracefully();
    }

    Status handle_play(const net::Packet& packet) {
        PlayState& state = *playing;
        switch (packet.id) {
            case play::ChunkData::ID: {
                if (state.leaving) return {};
                if (!decode_columns) {
                    ++state.outcome.chunks_loaded;
                    observer->on_column_skipped();
                    return {};
                }
                const world::LineSink diagnostics = [this](std::string_view line) {
                    observer->on_chunk_diagnostic(line);
                };
                auto column = world::decode_chunk_column(packet.body, diagnostics);
                if (!column) {
                    observer->on_column_error(column.error());
                    return {};
                }
                const std::uint64_t non_air = world::count_non_air(*column);
                state.outcome.non_air_blocks += non_air;
                ++state.outcome.chunks_loaded;
                observer->on_column(*column, non_air);
                return {};
            }
            case play::Login::ID: {
                auto decoded = QUILL_TRY(decode_packet<play::Login>(packet));
                observer->on_play_login(decoded);
                state.login = std::move(decoded);
                open_chat_session();
                // In the world: from here only the idle time-out applies.
                stream.set_deadline(std::nullopt);
                return {};
            }
            case play::KeepAlive::ID: {
                auto keep_alive = QUILL_TRY(decode_packet<play::KeepAlive>(packet));
                send(play::KeepAliveResponse{keep_alive.id});
                observer->on_keep_alive();
                return {};
            }
            case play::Ping::ID: {
                auto ping = QUILL_TRY(decode_packet<play::Ping>(packet));
                send(play::Pong{ping.id});
                return {};
            }
            case play::SynchronizePlayerPosition::ID: {
                auto position = QUILL_TRY(decode_packet<play::SynchronizePlayerPosition>(packet));
                observer->on_position(position);
                send(play::ConfirmTeleportation{position.teleport_id});
                if (!talk_ready) release_held();
                return {};
            }
            case play::ChunkBatchStart::ID:
                state.batch_open = true;
                state.rate.batch_started();
                return {};
            case play::ChunkBatchFinished::ID: {
                auto finished = QUILL_TRY(decode_packet<play::ChunkBatchFinished>(packet));
                state.batch_open = false;
                send(play::ChunkBatchReceived{state.rate.after_batch(finished.batch_size)});
                ++state.outcome.batches_acknowledged;
                return {};
            }
            case play::SystemChat::ID: return chat<play::SystemChat>(packet);
            case play::PlayerChat::ID: return chat<play::PlayerChat>(packet);
            case play::DisguisedChat::ID: return chat<play::DisguisedChat>(packet);
            case play::CombatDeath::ID: return chat<play::CombatDeath>(packet);
            case play::SetHealth::ID: {
                auto health = decode_packet<play::SetHealth>(packet);
                if (health) observer->on_health(health->health, health->food);
                return {};
            }
            case play::RESPAWN_ID: observer->on_respawn(); return {};
            case play::Commands::ID: {
                // A tree that does not decode only costs signing: commands then go out unsigned.
                auto tree = decode_packet<play::Commands>(packet);
                if (!tree) {
                    commands.reset();
                    observer->on_chat_error(Error("command tree", std::move(tree.error())));
                    release_held();
                    return {};
                }
                commands = std::move(*tree);
                release_held();
                return {};
            }
            case play::Disconnect::ID: {
                auto disconnect = decode_packet<play::Disconnect>(packet);
                if (!disconnect) return wrap(std::move(disconnect.error()), "disconnect reason");
                return disconnected(*observer, disconnect->reason);
            }
            default: return {};
        }
    }

    // A chat session needs the player's key and an online-mode (encrypted) connection: an
    // offline-mode server cannot tie the key to the player.
    void open_chat_session() {
        if (!chat_keys || chat_session || !stream.encrypted()) return;
        const auto id = platform::Uuid::random_v4();
        send(play::PlayerSession{id, chat_keys->expires_at_ms, chat_keys->public_key, chat_keys->key_signature});
        chat_session = id;
    }

    Status send_chat(std::string_view text) {
        if (!playing || !playing->login || ended) return {};
        if (text.starts_with('/')) return send_command(text.substr(1));
        if (auto refusal = chat_refusal(text)) return fail(ErrorKind::Usage, "{}", *refusal);
        if (chat_session && !talk_ready) {
            held.push_back({false, std::string(text)});
            return {};
        }
        play::ChatMessage message;
        message.message = std::string(text);
        message.timestamp_ms = now_ms();
        message.salt = random_salt();
        auto seen = last_seen.update();
        message.message_count = seen.offset;
        message.acknowledged = seen.acknowledged;
        if (chat_session) {
            auto signature = sign(chat_index, message.salt, message.timestamp_ms, message.message, seen.signatures);
            if (!signature) return wrap(signature.error(), "sign chat message");
            message.signature = std::move(*signature);
            ++chat_index;
        }
        send(message);
        return {};
    }

    // As the game's client does: a command with message arguments goes out signed, each argument
    // signed as a chat message of its own (same salt and time, the next index each); any other
    // command, or any without a chat session, goes out unsigned.
    Status send_command(std::string_view text) {
        if (!playing || !playing->login || ended) return {};
        if (text.size() > play::ChatCommand::MAX_LENGTH) {
            return fail(ErrorKind::Usage, "a command of at most {} characters", play::ChatCommand::MAX_LENGTH);
        }
        if (chat_session && !talk_ready) {
            held.push_back({true, std::string(text)});
            return {};
        }
        std::optional<std::vector<SignableArgument>> arguments;
        if (chat_session && commands) arguments = signable_arguments(*commands, text);
        if (!arguments || arguments->empty()) {
            send(play::ChatCommand{std::string(text)});
            return {};
        }
        if (arguments->size() > play::SignedChatCommand::MAX_ARGUMENTS) {
            return fail(ErrorKind::Usage, "more than {} signed arguments", play::SignedChatCommand::MAX_ARGUMENTS);
        }
        play::SignedChatCommand signed_command;
        signed_command.command = std::string(text);
        signed_command.timestamp_ms = now_ms();
        signed_command.salt = random_salt();
        auto seen = last_seen.update();
        signed_command.message_count = seen.offset;
        signed_command.acknowledged = seen.acknowledged;
        // The index moves on only once the whole packet is signed, so a failure leaves no gap.
        std::int32_t index = chat_index;
        for (const auto& argument : *arguments) {
            if (argument.name.size() > play::SignedChatCommand::MAX_ARGUMENT_NAME) {
                return fail(ErrorKind::Usage, "argument name {} is longer than {} characters", argument.name,
                            play::SignedChatCommand::MAX_ARGUMENT_NAME);
            }
            auto signature =
                sign(index++, signed_command.salt, signed_command.timestamp_ms, argument.value, seen.signatures);
            if (!signature) return wrap(signature.error(), "sign command argument {}", argument.name);
            signed_command.arguments.push_back({argument.name, std::move(*signature)});
        }
        chat_index = index;
        send(signed_command);
        return {};
    }

    // A message's (or a command argument's) signature in this chat session, 256 bytes.
    template <class Signatures>
    Result<wire::Bytes> sign(std::int32_t index, std::int64_t salt, std::int64_t timestamp_ms, std::string_view text,
                             const Signatures& seen) {
        const auto input =
            chat_signature_input(login_outcome.success.uuid, *chat_session, index, salt, timestamp_ms, text, seen);
        auto signature = platform::rsa_sign_sha256(chat_keys->private_key, input);
        if (!signature) return fail(std::move(signature.error()));
        if (signature->size() != 256) return fail("a {}-byte signature", signature->size());
        return std::move(*signature);
    }

    void release_held() {
        talk_ready = true;
        for (auto& line : std::exchange(held, {})) {
            auto sent = line.command ? send_command(line.text) : send_chat(line.text);
            if (!sent) observer->on_chat_error(sent.error());
        }
    }

    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    static std::int64_t random_salt() {
        std::array<std::uint8_t, 8> bytes{};
        platform::random_bytes(bytes);
        std::int64_t salt = 0;
        for (auto b : bytes) salt = static_cast<std::int64_t>((static_cast<std::uint64_t>(salt) << 8) | b);
        return salt;
    }

    // A chat packet that does not decode is reported and the session goes on: one odd message
    // from a plugin must not end a bot's stay.
    template <class T>
    Status chat(const net::Packet& packet) {
        auto decoded = decode_packet<T>(packet);
        if (!decoded) {
            observer->on_chat_error(decoded.error());
            return {};
        }
        const auto& translations = *this->translations;
        if constexpr (std::is_same_v<T, play::PlayerChat> || std::is_same_v<T, play::DisguisedChat>) {
            observer->on_chat(chat_line(*decoded, chat_types, translations));
        } else {
            observer->on_chat(chat_line(*decoded, translations));
        }
        if constexpr (std::is_same_v<T, play::PlayerChat>) {
            // As the game's client does: acknowledge signed messages once more than 64 are pending.
            if (decoded->signature) {
                last_seen.add(std::move(*decoded->signature));
                if (last_seen.offset() > 64) send(play::MessageAcknowledgement{last_seen.take_offset()});
            }
        }
        if constexpr (std::is_same_v<T, play::CombatDeath>) {
            observer->on_death(visible_text(render_component(decoded->message, translations)));
        }
        return {};
    }

    Result<PlayOutcome> play_outcome() {
        if (!playing || !playing->login) return fail("left before the login (play) packet");
        PlayOutcome outcome = playing->outcome;
        outcome.login = *playing->login;
        return outcome;
    }

    void report() {
        if (!done) return;
        auto callback = std::move(done);
        done = nullptr;
        if (ended && !*ended) {
            callback(std::unexpected(ended->error()));
            return;
        }
        auto played = play_outcome();
        if (!played) {
            callback(std::unexpected(std::move(played.error())));
            return;
        }
        callback(PlayLoginReport{std::move(played->login), registry_packets, played->chunks_loaded,
                                 played->non_air_blocks, login_outcome.server_id, login_outcome.server_id_hash});
    }

    // Turns the session's own loop until `goal` holds; the stream's end (its error, or
    // "connection closed" after an orderly one) fails it.
    Status run(const std::function<bool()>& goal) {
        QUILL_TRY(loop->run_until([&] { return goal() || ended.has_value(); }));
        if (goal()) return {};
        if (ended && !*ended) return std::unexpected(ended->error());
        return fail(ErrorKind::Closed, "connection closed");
    }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::Session(int fd, SessionObserver& observer, net::Compression compression)
    : impl_(std::make_unique<Impl>(nullptr, observer)) {
    if (auto adopted = impl_->stream.adopt(fd); !adopted) {
        impl_->ended = std::move(adopted);
    } else {
        impl_->connected = true;
        impl_->stream.set_idle_timeout(net::IO_TIMEOUT);
        impl_->stream.set_compression(compression);
    }
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::open(std::string_view host, std::uint16_t port, SessionObserver& observer) {
    auto impl = std::make_unique<Impl>(nullptr, observer);
    impl->stream.connect(std::string(host), port, net::IO_TIMEOUT);
    impl->stream.set_idle_timeout(net::IO_TIMEOUT);
    impl->stream.send(0x00, handshake_body(host, port, NEXT_STATE_LOGIN));
    Impl& running = *impl;
    QUILL_TRY(running.run([&] { return running.connected; }));
    return Session(std::move(impl));
}

void Session::set_stage_limit(std::chrono::milliseconds limit) { impl_->stage_limit = limit; }

Status Session::enable_encryption(std::span<const std::uint8_t> secret) {
    return impl_->stream.enable_encryption(secret);
}

net::Compression Session::compression() const { return impl_->stream.compression(); }

void Session::leave() {
    Impl& impl = *impl_;
    if (impl.ended) return;
    impl.stream.close_gracefully();
    (void)impl.loop->run_until([&] { return impl.ended.has_value(); });
}

Result<LoginOutcome> Session::login(const login::LoginStart& start, const LoginRules& rules) {
    Impl& impl = *impl_;
    if (impl.ended && !*impl.ended) return std::unexpected(impl.ended->error());
    impl.begin_login(start, rules);
    QUILL_TRY(impl.run([&] { return impl.phase != Phase::Login; }));
    return impl.login_outcome;
}

Result<std::uint64_t> Session::configure() {
    Impl& impl = *impl_;
    if (impl.phase == Phase::LoggedIn || impl.phase == Phase::Connecting) impl.begin_configuration();
    QUILL_TRY(impl.run([&] { return impl.phase == Phase::Play; }));
    return impl.registry_packets;
}

void Session::enter_play() { impl_->start_play(); }

Result<PlayOutcome> Session::play(const StayRule& rule) {
    Impl& impl = *impl_;
    impl.start_play();
    impl.set_rule(rule);
    QUILL_TRY(impl.run([&] { return impl.play_done(); }));
    return impl.play_outcome();
}

Status Session::play_some(Clock::time_point until) {
    Impl& impl = *impl_;
    if (!impl.playing) return fail("not in the play state");
    PlayState& state = *impl.playing;
    state.rate.resume();
    // What has arrived is handled; the loop never waits here.
    (void)until;
    const Status stepped = impl.loop->run_once(Clock::now());
    state.rate.pause();
    QUILL_TRY(stepped);
    if (impl.ended && !*impl.ended) return std::unexpected(impl.ended->error());
    if (impl.ended) return fail(ErrorKind::Closed, "connection closed");
    return {};
}

const PlayOutcome& Session::play_progress() const {
    static const PlayOutcome none;
    return impl_->playing ? impl_->playing->outcome : none;
}

bool Session::in_world() const { return impl_->playing && impl_->playing->login.has_value(); }

SessionRun::SessionRun(net::EventLoop& loop, net::Resolver* resolver, SessionObserver& observer, Options options,
                       Done done)
    : impl_(std::make_unique<Session::Impl>(&loop, observer)) {
    Session::Impl& impl = *impl_;
    impl.autopilot = true;
    impl.done = std::move(done);
    impl.stage_limit = options.stage_limit;
    impl.decode_columns = options.decode_columns;
    if (options.translations != nullptr) impl.translations = options.translations;
    impl.chat_keys = std::move(options.chat_keys);
    impl.rule = options.rule;
    impl.stream.connect(options.host, options.port, options.connect_timeout, resolver);
    impl.stream.set_idle_timeout(net::IO_TIMEOUT);
    impl.stream.send(0x00, handshake_body(options.host, options.port, NEXT_STATE_LOGIN));
    impl.begin_login(options.start, LoginRules{});
}

SessionRun::~SessionRun() = default;

void SessionRun::stop() {
    Session::Impl& impl = *impl_;
    if (impl.ended) return;
    if (impl.playing) impl.playing->leaving = true;
    impl.stream.close_gracefully();
}

bool SessionRun::finished() const { return impl_->ended.has_value(); }

bool SessionRun::in_world() const { return impl_->playing && impl_->playing->login && !impl_->ended; }

std::uint64_t SessionRun::bytes_received() const { return impl_->stream.bytes_received(); }

void SessionRun::send(std::int32_t id, std::span<const std::uint8_t> body) {
    if (impl_->playing && impl_->playing->login) impl_->stream.send(id, body);
}

Status SessionRun::send_chat(std::string_view message) { return impl_->send_chat(message); }

Status SessionRun::send_command(std::string_view command) { return impl_->send_command(command); }

bool SessionRun::signs_chat() const { return impl_->chat_session.has_value(); }

platform::json::Ordered to_json(const OfflineLoginReport& report) {
    platform::json::Ordered out = platform::json::Ordered::object();
    out["uuid"] = report.uuid.to_string();
    out["name"] = report.name;
    out["property_count"] = report.property_count;
    return out;
}

platform::json::Ordered to_json(const PlayLoginReport& report) {
    using platform::json::Ordered;
    const play::Login& l = report.login;
    Ordered out = Ordered::object();
    out["entity_id"] = l.entity_id;
    out["hardcore"] = l.hardcore;
    out["dimensions"] = Ordered::array();
    for (const auto& d : l.dimensions) out["dimensions"].push_back(d);
    out["max_players"] = l.max_players;
    out["view_distance"] = l.view_distance;
    out["simulation_distance"] = l.simulation_distance;
    out["reduced_debug_info"] = l.reduced_debug_info;
    out["enable_respawn_screen"] = l.enable_respawn_screen;
    out["do_limited_crafting"] = l.do_limited_crafting;
    out["dimension_type"] = l.dimension_type;
    out["dimension_name"] = l.dimension_name;
    out["hashed_seed"] = l.hashed_seed;
    out["game_mode"] = l.game_mode;
    out["previous_game_mode"] = l.previous_game_mode;
    out["is_debug"] = l.is_debug;
    out["is_flat"] = l.is_flat;
    out["has_death_location"] = l.has_death_location;
    out["death_dimension"] = l.death_dimension ? Ordered(*l.death_dimension) : Ordered(nullptr);
    out["death_location"] = l.death_location
                                ? Ordered::array({l.death_location->x, l.death_location->y, l.death_location->z})
                                : Ordered(nullptr);
    out["portal_cooldown"] = l.portal_cooldown;
    out["enforces_secure_chat"] = l.enforces_secure_chat;
    out["registry_packets"] = report.registry_packets;
    out["chunks_loaded"] = report.chunks_loaded;
    out["non_air_blocks"] = report.non_air_blocks;
    out["server_id"] = report.server_id;
    out["server_id_hash"] = report.server_id_hash;
    return out;
}

Result<OfflineLoginReport> login_offline(std::string_view host, std::uint16_t port, std::string_view name,
                                         SessionObserver& observer) {
    auto session = QUILL_TRY(Session::open(host, port, observer));
    login::LoginStart start{std::string(name), platform::offline_uuid(name)};
    auto outcome = QUILL_TRY(session.login(
        start, LoginRules{.allow_encryption = false, .negative_threshold_is_plain = true, .stop_after_login = true}));
    session.leave();
    const auto& success = outcome.success;
    return OfflineLoginReport{success.uuid, success.name, static_cast<std::int32_t>(success.properties.size())};
}

Result<PlayLoginReport> login_play(std::string_view host, std::uint16_t port, std::string_view name,
                                   const platform::Uuid& uuid, SessionObserver& observer, const StayRule& rule) {
    auto session = QUILL_TRY(Session::open(host, port, observer));
    auto logged_in = QUILL_TRY(session.login(login::LoginStart{std::string(name), uuid}, LoginRules{}));
    auto registry_packets = QUILL_TRY(session.configure());
    auto played = QUILL_TRY(session.play(rule));
    session.leave();
    return PlayLoginReport{std::move(played.login),        registry_packets,
                           played.chunks_loaded,           played.non_air_blocks,
                           std::move(logged_in.server_id), std::move(logged_in.server_id_hash)};
}

}  // namespace quill::protocol
