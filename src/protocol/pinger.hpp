#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "protocol/address.hpp"
#include "protocol/status.hpp"

namespace quill::net {
class EventLoop;
class Resolver;
}  // namespace quill::net

namespace quill::protocol {

struct PingTarget {
    std::string host;
    std::uint16_t port = DEFAULT_SERVER_PORT;
    // Look up the host's _minecraft._tcp SRV record first and, when there is one, connect to
    // (and name in the handshake) its target and port instead.
    bool srv = false;

    static PingTarget of(const ServerAddress& address) {
        return {address.host, address.port_or_default(), address.wants_srv()};
    }
};

struct PingOptions {
    // Bounds each server's whole ping: resolve, connect and the exchange.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    // Pings in flight at once; 0 follows the open-file limit (net::connection_budget).
    std::size_t max_in_flight = 0;
};

struct PingReport {
    // The host and port connected to and named in the handshake (the SRV target when one was used).
    std::string host;
    std::uint16_t port = 0;
    // The SRV record name that supplied host and port.
    std::optional<std::string> srv;
    // The server answered only the pre-1.7 status query.
    bool legacy = false;
    Result<StatusResult> result = std::unexpected(Error("not pinged"));
};

// Where a connection to a typed address goes, and the host and port its handshake names.
struct Endpoint {
    std::string host;
    std::uint16_t port = DEFAULT_SERVER_PORT;
    std::optional<std::string> srv;  // the SRV record that supplied them
};

// The SRV target of an address typed without a port when its record exists; otherwise the
// address's own host and port (25565 when none was typed). A look-up that fails or takes longer
// than `timeout` counts as no record, as in the game's client.
Result<Endpoint> resolve_endpoint(const ServerAddress& address,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Pings targets on a loop the caller turns (a monitor's rounds share it with its HTTP serving).
// `done` runs from the loop, once, with one report per target in order; a batch destroyed before
// then stops its pings and does not call it. A target that needs a name look-up needs `resolver`.
class PingBatch {
public:
    PingBatch(net::EventLoop& loop, std::vector<PingTarget> targets, const PingOptions& options,
              net::Resolver* resolver, std::function<void(std::vector<PingReport>)> done);
    PingBatch(const PingBatch&) = delete;
    PingBatch& operator=(const PingBatch&) = delete;
    ~PingBatch();

    bool finished() const { return finished_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool finished_ = false;
};

// Whether pinging `target` needs a resolver (an SRV look-up or a host name).
bool needs_resolver(const PingTarget& target);

// Pings every target at once on the calling thread (non-blocking sockets, name look-ups on the
// same loop, at most `max_in_flight` at a time) and returns one report per target, in order.
// Fails only when the resolver cannot be set up (a malformed QUILL_DNS_SERVERS).
Result<std::vector<PingReport>> ping_many(std::span<const PingTarget> targets, const PingOptions& options = {});

}  // namespace quill::protocol
