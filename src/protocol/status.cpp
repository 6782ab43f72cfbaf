/*
 * Turns a server's status JSON text into a ServerStatus, and runs a single status ping.
 * parse_status hands the text to json::read with read_status, which requires an object root, keeps
 * "description" as whatever value it is, and reads "players" and "version" through their helpers
 * only when those objects are present. A missing "favicon" or "enforces_secure_chat" leaves that
 * member empty rather than failing. status_ping wraps one target in a one-element span for
 * ping_many and returns the result of the first report.
 */
#include "protocol/status.hpp"

#include "platform/try.hpp"
#include "protocol/pinger.hpp"

namespace quill::protocol {

namespace json = platform::json;

namespace {

Result<Players> read_players(const json::Object& o) {
    auto max = QUILL_TRY(o.optional_i32("max"));
    auto online = QUILL_TRY(o.optional_i32("online"));
    // Absent counts become 0, so {"max": 20} yields Players{20, 0}; a present value of the wrong
    // type still fails through QUILL_TRY.
    return Players{max.value_or(0), online.value_or(0)};
}

Result<Version> read_version(const json::Object& o) {
    auto name = QUILL_TRY(o.optional_string("name"));
    auto protocol = QUILL_TRY(o.optional_i32("protocol"));
    return Version{name.value_or(""), protocol.value_or(0)};
}

Result<ServerStatus> read_status(const json::Value& value) {
    auto root = QUILL_TRY(json::Object::of(value));
    ServerStatus status;
    if (const json::Value* d = root.find("description")) status.description = *d;

    auto players = QUILL_TRY(root.optional_object("players"));
    if (players) {
        status.players = QUILL_TRY(read_players(*players));
    }
    auto version = QUILL_TRY(root.optional_object("version"));
    if (version) {
        status.version = QUILL_TRY(read_version(*version));
    }
    status.favicon = QUILL_TRY(root.optional_string("favicon"));
    status.enforces_secure_chat = QUILL_TRY(root.optional_boolean("enforces_secure_chat"));
    return status;
}

}  // namespace

Result<ServerStatus> parse_status(std::string_view text) { return json::read(text, read_status); }

Result<StatusResult> status_ping(std::string_view host, std::uint16_t port) {
    const PingTarget target{std::string(host), port, false};
    auto reports = QUILL_TRY(ping_many(std::span(&target, 1)));
    return std::move(reports.front().result);
}

}  // namespace quill::protocol
