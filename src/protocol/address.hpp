#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quill::protocol {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 25565;

// A server address as a player types it: host, host:port, IPv4, IPv4:port, [IPv6], [IPv6]:port
// or a bare IPv6 literal (which never carries a port).
struct ServerAddress {
    std::string host;  // brackets removed
    std::optional<std::uint16_t> port;
    bool ip_literal = false;

    // An address typed without a port is looked up through its _minecraft._tcp SRV record first,
    // as the game's client does; an IP literal has no such record.
    bool wants_srv() const { return !port && !ip_literal; }
    std::uint16_t port_or_default() const { return port.value_or(DEFAULT_SERVER_PORT); }
    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

Result<ServerAddress> parse_address(std::string_view text);

bool is_ip_literal(std::string_view host);

// The SRV name a host's game server is published under.
std::string srv_name(std::string_view host);

}  // namespace quill::protocol
