/*
 * Parses the server address a player types into a host, an optional port and whether the host is
 * an IP literal, and names a host's SRV record. Text starting with "[" is IPv6 with an optional
 * ":port" after "]". Text with two or more colons is a bare IPv6 literal with no port. Anything
 * else is a host with at most one ":port". Literal checks go through inet_pton on a NUL-terminated
 * copy of the text.
 */
#include "protocol/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "platform/try.hpp"

namespace quill::protocol {

namespace {

bool parses_as(int family, std::string_view host) {
    // Text of INET6_ADDRSTRLEN bytes or more cannot be a valid address in either family, so it is
    // refused before the copy. The buffer is sized for in6_addr, which also holds an IPv4 address.
    if (host.size() >= INET6_ADDRSTRLEN) return false;
    std::string text(host);
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(family, text.c_str(), buf) == 1;
}

Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return fail("missing port after ':'");
    // Checking that every character is a digit first gives "80a", "+80" or " 80" the
    // decimal-number message, so from_chars below only ever meets plain digits.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail("port {} is not a decimal number", text);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "65536" is over the limit, and a digit run too long for unsigned makes from_chars report an
    // error; both get the range message.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return fail("port {} out of range", text);
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

bool is_ip_literal(std::string_view host) { return parses_as(AF_INET, host) || parses_as(AF_INET6, host); }

std::string srv_name(std::string_view host) { return "_minecraft._tcp." + std::string(host); }

Result<ServerAddress> parse_address(std::string_view text) {
    if (text.empty()) return fail("empty address");
    ServerAddress address;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail("missing ']'");
        // For "[::1]:25566" the host is "::1" and the rest ":25566" gives the port; "[::1]" leaves
        // the port empty.
        address.host = std::string(text.substr(1, close - 1));
        if (!parses_as(AF_INET6, address.host)) return fail("{} is not an IPv6 address", address.host);
        address.ip_literal = true;
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail("unexpected {} after ']'", rest);
            address.port = QUILL_TRY(parse_port(rest.substr(1)));
        }
        return address;
    }
    const auto colons = std::count(text.begin(), text.end(), ':');
    // "2001:db8::1" becomes a host with no port, while "host:1:2" fails because it does not parse
    // as IPv6.
    if (colons > 1) {
        // Several colons: a bare IPv6 literal, whose last group is never taken for a port.
        if (!parses_as(AF_INET6, text)) return fail("{} is not an IPv6 address (a port needs [address]:port)", text);
        address.host = std::string(text);
        address.ip_literal = true;
        return address;
    }
    const auto colon = text.find(':');
    // With no colon, find returns npos and substr takes the whole text; ":25565" leaves an empty
    // host and fails.
    address.host = std::string(text.substr(0, colon));
    if (address.host.empty()) return fail("empty host");
    if (colon != std::string_view::npos) {
        address.port = QUILL_TRY(parse_port(text.substr(colon + 1)));
    }
    // At most one colon reaches here, so only IPv4 can be a literal; a name stays non-literal, and
    // wants_srv then holds when no port was given.
    address.ip_literal = parses_as(AF_INET, address.host);
    return address;
}

}  // namespace quill::protocol
