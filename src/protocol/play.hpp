#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "net/connection.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "protocol/login.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {

// The login (play) packet as far as the report uses it.
struct PlayLogin {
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
};

// Decodes a login (play) body. Required fields fail with their name ("entity id",
// "dimension count", ...); optional trailing fields take their defaults when the body runs out.
Result<PlayLogin> decode_play_login(wire::PacketReader& reader);

// The report of `login-play`.
struct PlayLoginReport {
    PlayLogin login;
    std::uint64_t registry_packets = 0;
    std::uint64_t chunks_loaded = 0;
    std::uint64_t non_air_blocks = 0;
    std::string server_id;
    std::string server_id_hash;
};

platform::json::Ordered play_login_json(const PlayLoginReport& report);

// What the play stage gathered.
struct PlayOutcome {
    PlayLogin login;
    std::uint64_t chunks_loaded = 0;
    std::uint64_t non_air_blocks = 0;
};

// Reads play packets until a login (play) packet and one decodable chunk column have arrived,
// writing one line per chunk column on standard error. Nothing is sent in this phase.
Result<PlayOutcome> run_play_stage(net::Connection& connection, net::Compression compression);

// A whole session: handshake, login (with encryption and compression as the server asks; `join`
// runs once the server hash is known, see `SessionJoin`), configuration and the start of play.
// The connection is closed on every path.
Result<PlayLoginReport> login_play(std::string_view host, std::uint16_t port, const auth::Account& account,
                                   const SessionJoin& join = {});

}  // namespace quill::protocol
