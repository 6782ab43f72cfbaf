#include "protocol/session.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/rsa.hpp"
#include "net/socket.hpp"
#include "platform/try.hpp"
#include "protocol/handshake.hpp"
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

}  // namespace

// Where the play state stands; kept by the session so that it can be stepped.
struct Session::PlayState {
    std::optional<play::Login> login;
    PlayOutcome outcome;
    ChunkRate rate;
    bool batch_open = false;
    // A rule met: chunk data is read to the end of the open batch but no longer decoded.
    bool leaving = false;
    Clock::time_point joining_deadline;
    Clock::time_point last_packet;
};

Session::Session(net::Connection connection, SessionObserver& observer, net::Compression compression)
    : connection_(std::move(connection)), observer_(&observer), compression_(compression) {}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::open(std::string_view host, std::uint16_t port, SessionObserver& observer) {
    auto connection = QUILL_TRY(net::connect_server(host, port));
    QUILL_TRY(send_handshake(connection, host, port, NEXT_STATE_LOGIN));
    return Session(std::move(connection), observer);
}

Result<net::Packet> Session::read() { return connection_.read_packet(compression_); }

template <class T>
Status Session::send(const T& packet) {
    return write_packet(connection_, packet, compression_);
}

void Session::set_stage_deadline(const char* stage) {
    connection_.set_deadline(Clock::now() + stage_limit_,
                             fmt::format("{} {}", stage, net::timed_out_text(stage_limit_)));
}

void Session::leave() { connection_.close_gracefully(); }

Result<LoginOutcome> Session::login(const login::LoginStart& start, const LoginRules& rules) {
    set_stage_deadline("login");
    QUILL_TRY(send(start));
    LoginOutcome outcome;
    for (;;) {
        auto packet = QUILL_TRY(read());
        switch (packet.id) {
            case login::Disconnect::ID: {
                auto disconnect = QUILL_TRY(decode_packet<login::Disconnect>(packet));
                return disconnected(*observer_, flatten_json_text(disconnect.reason));
            }
            case login::EncryptionRequest::ID: {
                if (!rules.allow_encryption) return unexpected_packet("login", packet.id);
                auto request = QUILL_TRY(decode_packet<login::EncryptionRequest>(packet));
                std::array<std::uint8_t, 16> secret{};
                platform::random_bytes(secret);
                auto sealed_secret = QUILL_TRY(platform::rsa_encrypt_pkcs1(request.public_key, secret));
                auto sealed_token = QUILL_TRY(platform::rsa_encrypt_pkcs1(request.public_key, request.verify_token));
                outcome.server_id_hash = server_hash(request.server_id, secret, request.public_key);
                outcome.server_id = std::move(request.server_id);
                QUILL_TRY(observer_->on_join_needed(outcome.server_id_hash));
                login::EncryptionResponse response{std::move(sealed_secret), std::move(sealed_token)};
                QUILL_TRY(send(response));
                // A repeated request is answered inside the cipher already running; it is not re-keyed.
                if (!connection_.encrypted()) {
                    QUILL_TRY(connection_.enable_encryption(secret));
                    observer_->on_encryption(outcome.server_id, outcome.server_id_hash);
                }
                break;
            }
            case login::SetCompression::ID: {
                auto set = QUILL_TRY(decode_packet<login::SetCompression>(packet));
                observer_->on_compression(set.threshold);
                compression_ = set.threshold < 0 && rules.negative_threshold_is_plain
                                   ? net::Compression::off()
                                   : net::Compression::on(set.threshold);
                break;
            }
            case login::LoginSuccess::ID: {
                auto success = QUILL_TRY(decode_packet<login::LoginSuccess>(packet));
                observer_->on_login_success(success);
                outcome.success = std::move(success);
                // Leaves with the next packet written (the client information), or at close.
                queue_packet(connection_, login::LoginAcknowledged{}, compression_);
                return outcome;
            }
            default: return unexpected_packet("login", packet.id);
        }
    }
}

Result<std::uint64_t> Session::configure() {
    set_stage_deadline("configuration");
    QUILL_TRY(send(configuration::ClientInformation{}));
    std::uint64_t registry_packets = 0;
    for (;;) {
        auto packet = QUILL_TRY(read());
        Status answered;
        switch (packet.id) {
            case configuration::Disconnect::ID: {
                auto disconnect = decode_packet<configuration::Disconnect>(packet);
                if (!disconnect) return wrap(std::move(disconnect.error()), "disconnect reason");
                return disconnected(*observer_, disconnect->reason);
            }
            case configuration::FinishConfiguration::ID:
                QUILL_TRY(send(configuration::AcknowledgeFinishConfiguration{}));
                return registry_packets;
            case configuration::KeepAlive::ID: {
                auto keep_alive = QUILL_TRY(decode_packet<configuration::KeepAlive>(packet));
                answered = send(configuration::KeepAliveResponse{keep_alive.id});
                break;
            }
            case configuration::Ping::ID: {
                auto ping = QUILL_TRY(decode_packet<configuration::Ping>(packet));
                answered = send(configuration::Pong{ping.id});
                break;
            }
            case configuration::RegistryData::ID: {
                auto registry = QUILL_TRY(decode_packet<configuration::RegistryData>(packet));
                ++registry_packets;
                observer_->on_registry_data(registry);
                break;
            }
            case configuration::SelectKnownPacks::ID: {
                QUILL_TRY(decode_packet<configuration::SelectKnownPacks>(packet));
                answered = send(configuration::KnownPacks{});
                break;
            }
            default: break;
        }
        if (!answered) return fail(std::move(answered.error()));
    }
}

void Session::start_play() {
    set_stage_deadline("joining the world");
    play_ = std::make_unique<PlayState>();
    play_->joining_deadline = Clock::now() + stage_limit_;
    play_->last_packet = Clock::now();
}

Status Session::handle_play(const net::Packet& packet, bool decode_columns) {
    PlayState& state = *play_;
    state.last_packet = Clock::now();
    switch (packet.id) {
        case play::ChunkData::ID: {
            if (!decode_columns) return {};
            const world::LineSink diagnostics = [this](std::string_view line) { observer_->on_chunk_diagnostic(line); };
            auto column = world::decode_chunk_column(packet.body, diagnostics);
            if (!column) {
                observer_->on_column_error(column.error());
                return {};
            }
            const std::uint64_t non_air = world::count_non_air(*column);
            state.outcome.non_air_blocks += non_air;
            ++state.outcome.chunks_loaded;
            observer_->on_column(*column, non_air);
            return {};
        }
        case play::Login::ID: {
            auto decoded = QUILL_TRY(decode_packet<play::Login>(packet));
            observer_->on_play_login(decoded);
            state.login = std::move(decoded);
            // In the world: from here only the per-read time-out applies.
            connection_.set_deadline(std::nullopt);
            return {};
        }
        case play::KeepAlive::ID: {
            auto keep_alive = QUILL_TRY(decode_packet<play::KeepAlive>(packet));
            return send(play::KeepAliveResponse{keep_alive.id});
        }
        case play::Ping::ID: {
            auto ping = QUILL_TRY(decode_packet<play::Ping>(packet));
            return send(play::Pong{ping.id});
        }
        case play::SynchronizePlayerPosition::ID: {
            auto position = QUILL_TRY(decode_packet<play::SynchronizePlayerPosition>(packet));
            observer_->on_position(position);
            return send(play::ConfirmTeleportation{position.teleport_id});
        }
        case play::ChunkBatchStart::ID:
            state.batch_open = true;
            state.rate.batch_started();
            return {};
        case play::ChunkBatchFinished::ID: {
            auto finished = QUILL_TRY(decode_packet<play::ChunkBatchFinished>(packet));
            state.batch_open = false;
            auto answered = send(play::ChunkBatchReceived{state.rate.after_batch(finished.batch_size)});
            if (answered) ++state.outcome.batches_acknowledged;
            return answered;
        }
        case play::Disconnect::ID: {
            auto disconnect = decode_packet<play::Disconnect>(packet);
            if (!disconnect) return wrap(std::move(disconnect.error()), "disconnect reason");
            return disconnected(*observer_, disconnect->reason);
        }
        default: return {};
    }
}

Result<PlayOutcome> Session::play(const StayRule& rule) {
    start_play();
    PlayState& state = *play_;
    const std::optional<Clock::time_point> stay_end =
        rule.duration ? std::optional(Clock::now() + *rule.duration) : std::nullopt;
    auto rule_met = [&] {
        return state.login && state.outcome.chunks_loaded >= rule.columns && (!stay_end || Clock::now() >= *stay_end);
    };
    for (;;) {
        state.leaving = state.leaving || rule_met() || observer_->wants_to_leave();
        if (state.leaving && !state.batch_open) break;
        if (!state.leaving && stay_end && state.login && state.outcome.chunks_loaded >= rule.columns) {
            // Only time is missing: wait for a packet or the end of the stay, whichever is first.
            auto ready = QUILL_TRY(connection_.wait_readable(*stay_end));
            if (!ready) continue;
        }
        auto packet = QUILL_TRY(read());
        QUILL_TRY(handle_play(packet, !state.leaving));
    }
    if (!state.login) return fail("left before the login (play) packet");
    state.outcome.login = std::move(*state.login);
    return std::move(state.outcome);
}

void Session::enter_play() { start_play(); }

Status Session::play_some(Clock::time_point until) {
    if (!play_) return fail("not in the play state");
    PlayState& state = *play_;
    state.rate.resume();
    for (;;) {
        auto packet = QUILL_TRY(connection_.poll_packet(compression_));
        if (!packet) break;
        QUILL_TRY(handle_play(*packet, true));
        if (Clock::now() >= until) {
            state.rate.pause();
            return {};
        }
    }
    state.rate.pause();
    // Nothing waits on a read here, so the limits the blocking reads have are checked by time.
    const auto now = Clock::now();
    if (!state.login && now >= state.joining_deadline) {
        return fail(ErrorKind::TimedOut, "joining the world {}", net::timed_out_text(stage_limit_));
    }
    if (now - state.last_packet >= net::IO_TIMEOUT)
        return fail(ErrorKind::TimedOut, net::timed_out_text(net::IO_TIMEOUT));
    return {};
}

const PlayOutcome& Session::play_progress() const {
    static const PlayOutcome none;
    return play_ ? play_->outcome : none;
}

bool Session::in_world() const { return play_ && play_->login.has_value(); }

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
    auto outcome =
        QUILL_TRY(session.login(start, LoginRules{.allow_encryption = false, .negative_threshold_is_plain = true}));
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
