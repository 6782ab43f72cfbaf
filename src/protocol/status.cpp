#include "protocol/status.hpp"

#include "protocol/pinger.hpp"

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

}  // namespace

Result<ServerStatus> parse_status(std::string_view text) { return json::read(text, read_status); }

Result<StatusResult> status_ping(std::string_view host, std::uint16_t port) {
    const PingTarget target{std::string(host), port, false};
    auto reports = ping_many(std::span(&target, 1));
    if (!reports) return std::unexpected(std::move(reports.error()));
    return std::move(reports->front().result);
}

}  // namespace quill::protocol
