#include "protocol/play.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "protocol/configuration.hpp"
#include "protocol/handshake.hpp"
#include "render/mesh.hpp"
#include "world/chunk.hpp"
#include "world/decode.hpp"

namespace quill::protocol {

namespace {

constexpr std::int32_t CHUNK_DATA = 0x27;
constexpr std::int32_t LOGIN_PLAY = 0x2B;

}  // namespace

Result<PlayLogin> decode_play_login(wire::PacketReader& reader) {
    PlayLogin login;
    auto entity_id = reader.read_i32();
    if (!entity_id) return fail("entity id");
    login.entity_id = *entity_id;
    login.hardcore = reader.read_bool().value_or(false);

    // Every name takes at least one byte, so a count above the bytes left cannot be met.
    auto count = reader.read_varint();
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > reader.left()) return fail("dimension count");
    login.dimensions.reserve(static_cast<std::size_t>(*count));
    for (std::int32_t i = 0; i < *count; ++i) {
        auto name = reader.read_string();
        if (!name) return fail("dimension name");
        login.dimensions.push_back(std::move(*name));
    }

    auto max_players = reader.read_varint();
    if (!max_players) return fail("max players");
    login.max_players = *max_players;
    auto view_distance = reader.read_varint();
    if (!view_distance) return fail("view distance");
    login.view_distance = *view_distance;
    auto simulation_distance = reader.read_varint();
    if (!simulation_distance) return fail("simulation distance");
    login.simulation_distance = *simulation_distance;
    login.reduced_debug_info = reader.read_bool().value_or(false);
    login.enable_respawn_screen = reader.read_bool().value_or(true);
    login.do_limited_crafting = reader.read_bool().value_or(false);

    auto dimension_type = reader.read_varint();
    if (!dimension_type) return fail("dimension type");
    login.dimension_type = *dimension_type;
    auto dimension_name = reader.read_string();
    if (!dimension_name) return fail("dimension name");
    login.dimension_name = std::move(*dimension_name);
    auto hashed_seed = reader.read_i64();
    if (!hashed_seed) return fail("hashed seed");
    login.hashed_seed = *hashed_seed;

    login.game_mode = reader.read_u8().value_or(0);
    login.previous_game_mode = static_cast<std::int8_t>(reader.read_u8().value_or(0xFF));
    login.is_debug = reader.read_bool().value_or(false);
    login.is_flat = reader.read_bool().value_or(false);
    login.has_death_location = reader.read_bool().value_or(false);
    if (login.has_death_location) {
        auto death_dimension = reader.read_string();
        if (!death_dimension) return fail("death dimension");
        login.death_dimension = std::move(*death_dimension);
        // A missing position leaves its bytes to the portal cooldown.
        if (auto position = reader.read_position()) login.death_location = *position;
    }
    auto portal_cooldown = reader.read_varint();
    if (!portal_cooldown) return fail("portal cooldown");
    login.portal_cooldown = *portal_cooldown;
    login.enforces_secure_chat = reader.read_bool().value_or(false);
    return login;
}

platform::json::Ordered play_login_json(const PlayLoginReport& report) {
    using platform::json::Ordered;
    const PlayLogin& l = report.login;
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

Result<PlayOutcome> run_play_stage(net::Connection& connection, net::Compression compression) {
    std::optional<PlayLogin> login;
    PlayOutcome outcome;
    while (!login || outcome.chunks_loaded == 0) {
        auto packet = connection.read_packet(compression);
        if (!packet) return fail(std::move(packet.error()));
        if (packet->id == CHUNK_DATA) {
            auto column = world::decode_chunk_column(packet->body);
            if (!column) {
                fmt::print(stderr, "chunk parse error: {}\n", column.error().message());
                std::fflush(stderr);
                continue;
            }
            std::uint64_t non_air = world::count_non_air(*column);
            // Only the count is reported, so no vertices are built (two triangles per face).
            const std::uint64_t triangles = 2 * render::count_chunk_faces(*column);
            fmt::print(stderr, "chunk {},{} sections={} non_air={} triangles={}\n", column->x, column->z,
                       column->sections.size(), non_air, triangles);
            std::fflush(stderr);
            outcome.non_air_blocks += non_air;
            ++outcome.chunks_loaded;
        } else if (packet->id == LOGIN_PLAY) {
            wire::PacketReader reader(packet->body);
            auto decoded = decode_play_login(reader);
            if (!decoded) return fail(std::move(decoded.error()));
            login = std::move(*decoded);
        }
    }
    outcome.login = std::move(*login);
    return outcome;
}

Result<PlayLoginReport> login_play(std::string_view host, std::uint16_t port, const auth::Account& account,
                                   const SessionJoin& join) {
    auto connection = net::connect_server(host, port);
    if (!connection) return fail(std::move(connection.error()));
    if (auto sent = send_handshake(*connection, host, port, NEXT_STATE_LOGIN); !sent) return fail(std::move(sent.error()));
    auto logged_in = run_login_stage(*connection, account, join);
    if (!logged_in) return fail(std::move(logged_in.error()));
    auto registry_packets = run_configuration_stage(*connection, logged_in->compression);
    if (!registry_packets) return fail(std::move(registry_packets.error()));
    auto played = run_play_stage(*connection, logged_in->compression);
    if (!played) return fail(std::move(played.error()));
    connection->close();
    return PlayLoginReport{std::move(played->login), *registry_packets, played->chunks_loaded,
                           played->non_air_blocks, std::move(logged_in->server_id),
                           std::move(logged_in->server_id_hash)};
}

}  // namespace quill::protocol
