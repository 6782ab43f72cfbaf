#include "protocol/status.hpp"

#include <chrono>

#include "net/connection.hpp"
#include "protocol/handshake.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {

namespace json = platform::json;

namespace {

Result<Players> read_players(const json::Object& o) {
    auto max = o.optional_i32("max");
    if (!max) return std::unexpected(max.error());
    auto online = o.optional_i32("online");
    if (!online) return std::unexpected(online.error());
    return Players{max->value_or(0), online->value_or(0)};
}

Result<Version> read_version(const json::Object& o) {
    auto name = o.optional_string("name");
    if (!name) return std::unexpected(name.error());
    auto protocol = o.optional_i32("protocol");
    if (!protocol) return std::unexpected(protocol.error());
    return Version{name->value_or(""), protocol->value_or(0)};
}

Result<ServerStatus> read_status(const json::Value& value) {
    auto root = json::Object::of(value);
    if (!root) return std::unexpected(root.error());
    ServerStatus status;
    if (const json::Value* d = root->find("description")) status.description = *d;

    auto players = root->optional_object("players");
    if (!players) return std::unexpected(players.error());
    if (*players) {
        auto p = read_players(**players);
        if (!p) return std::unexpected(p.error());
        status.players = *p;
    }
    auto version = root->optional_object("version");
    if (!version) return std::unexpected(version.error());
    if (*version) {
        auto v = read_version(**version);
        if (!v) return std::unexpected(v.error());
        status.version = std::move(*v);
    }
    auto favicon = root->optional_string("favicon");
    if (!favicon) return std::unexpected(favicon.error());
    status.favicon = std::move(*favicon);
    auto secure = root->optional_boolean("enforces_secure_chat");
    if (!secure) return std::unexpected(secure.error());
    status.enforces_secure_chat = *secure;
    return status;
}

// "0x" then at least two lower-case hex digits; negative ids show their 32-bit two's complement.
std::string hex_id(std::int32_t id) { return fmt::format("0x{:02x}", static_cast<std::uint32_t>(id)); }

Result<StatusResult> exchange(net::Connection& connection, std::string_view host, std::uint16_t port) {
    const auto plain = net::Compression::off();
    // The clock starts once connected, before the handshake.
    const auto t0 = std::chrono::steady_clock::now();
    if (auto sent = send_handshake(connection, host, port, NEXT_STATE_STATUS); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (auto sent = connection.write_packet(0x00, {}, plain); !sent) return std::unexpected(std::move(sent.error()));

    auto response = connection.read_packet(plain);
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->id != 0x00) return fail("expected status response 0x00, got {}", hex_id(response->id));
    wire::PacketReader reader(response->body);
    auto text = reader.read_string();
    if (!text) return fail("status json string");
    auto status = parse_status(*text);
    if (!status) return wrap(std::move(status.error()), "status json");

    wire::PacketBuf ping;
    ping.write_i64(PING_PAYLOAD);
    if (auto sent = connection.write_packet(0x01, ping.bytes(), plain); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    auto pong = connection.read_packet(plain);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    if (!pong) return std::unexpected(std::move(pong.error()));
    if (pong->id != 0x01) return fail("expected pong 0x01, got {}", hex_id(pong->id));

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return StatusResult{std::move(*status), static_cast<std::uint64_t>(ms < 0 ? 0 : ms)};
}

}  // namespace

Result<ServerStatus> parse_status(std::string_view text) { return json::read(text, read_status); }

Result<StatusResult> status_ping(std::string_view host, std::uint16_t port) {
    auto connection = net::connect_server(host, port);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto result = exchange(*connection, host, port);
    connection->close();
    return result;
}

}  // namespace quill::protocol
