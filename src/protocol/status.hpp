#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::protocol {

struct Players {
    std::int32_t max = 0;
    std::int32_t online = 0;
    friend bool operator==(const Players&, const Players&) = default;
};

struct Version {
    std::string name;
    std::int32_t protocol = 0;
    friend bool operator==(const Version&, const Version&) = default;
};

// The status document as the server sent it; every member is optional.
struct ServerStatus {
    // Any JSON value (text, chat component object, array); null when missing.
    platform::json::Value description;
    std::optional<Players> players;
    std::optional<Version> version;
    // The data URL text, not decoded.
    std::optional<std::string> favicon;
    std::optional<bool> enforces_secure_chat;
};

struct StatusResult {
    ServerStatus status;
    // Whole milliseconds from just before the handshake until the pong arrived.
    std::uint64_t latency_ms = 0;
};

// Reads a status JSON text strictly: duplicate keys, wrong types, integers outside 32 bits,
// fractions and trailing text fail with "Failed to read JSON: <detail>".
Result<ServerStatus> parse_status(std::string_view text);

// Connects to exactly `host` and `port`, asks for the status, measures one ping round trip and
// closes the connection; the whole exchange is bounded by the default ping time-out.
Result<StatusResult> status_ping(std::string_view host, std::uint16_t port);

}  // namespace quill::protocol
