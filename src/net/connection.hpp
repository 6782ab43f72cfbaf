#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/try.hpp"
#include "net/frame_splitter.hpp"
#include "wire/packet.hpp"

namespace quill::net {

// The protocol phase packet ids are read against. The connection does not track it; the session
// code knows which phase it is in.
enum class ConnectionState { Handshaking, Status, Login, Configuration, Play };

inline constexpr std::chrono::seconds IO_TIMEOUT{15};

// The byte stream under a connection: a socket, or a scripted stream in tests and fuzzers.
class Transport {
public:
    virtual ~Transport() = default;
    // Reads at least one byte into `out` (non-empty); 0 means the peer closed the stream.
    virtual Result<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
    // Writes every byte; fails with "failed to write whole buffer" when the peer accepts none.
    virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
    // Waits up to `timeout` for bytes to read (or the end of the stream); false when none came.
    virtual Result<bool> wait_readable(std::chrono::milliseconds) { return true; }
    // Until cleared, a read waiting past `deadline` fails with `message`, however the bytes trickle.
    virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point>, std::string) {}
    // Ends the sending direction: the peer reads the end of the stream.
    virtual void shutdown_write() {}
};

class Cfb8;

// One framed link to a peer. Serves both ends of a socket: `connect_server` for the client,
// `Connection::from_socket` for an accepted socket (demo server, test peers).
class Connection {
public:
    explicit Connection(std::unique_ptr<Transport> transport);
    // Takes ownership of a connected socket (closing it on failure) and sets the 15 s time-outs.
    static Result<Connection> from_socket(int fd);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Reads exactly one frame.
    Result<Packet> read_packet(Compression compression);
    // Never waits: takes in the bytes that have already arrived and yields a frame once one is
    // whole, std::nullopt until then (what arrived is kept for the next call). For callers with
    // a loop of their own, such as a window drawing frames.
    Result<std::optional<Packet>> poll_packet(Compression compression);
    // Writes exactly one frame.
    Status write_packet(std::int32_t id, std::span<const std::uint8_t> body, Compression compression);
    // Holds a frame back to go out in the same write as the next one, so a request of two
    // packets leaves as one segment: sent apart, Nagle's algorithm keeps the second waiting for
    // the peer's delayed acknowledgement (tens of milliseconds). Reading, switching encryption
    // or close() sends it first; dropping the connection discards it.
    void queue_packet(std::int32_t id, std::span<const std::uint8_t> body, Compression compression);
    // Switches both directions to AES-128/CFB8 with key = IV = secret; "Invalid Length" unless
    // the secret has 16 bytes. Works once: a second call fails and leaves the ciphers as they are.
    Status enable_encryption(std::span<const std::uint8_t> secret);
    bool encrypted() const;

    // Byte level, through the read buffer and the cipher. End of stream before `out` is full
    // fails with "failed to fill whole buffer".
    Status read_exact(std::span<std::uint8_t> out);
    Result<std::uint8_t> read_byte();
    // Writes raw bytes (encrypted when encryption is on); no framing.
    Status write_raw(std::span<const std::uint8_t> bytes);

    // Closes the underlying stream now; dropping the connection does the same.
    void close();
    // Leaves so the peer sees an orderly close, never a reset: sends what is queued, stops
    // writing, shuts down the sending side, reads and discards what the peer already sent (at
    // most `drain_time` and `drain_bytes`, until the peer's end of stream), then closes.
    void close_gracefully(std::chrono::milliseconds drain_time = std::chrono::milliseconds(250),
                          std::size_t drain_bytes = 1024 * 1024);

    // Waits until a byte can be read (true) or `until` passes (false).
    Result<bool> wait_readable(std::chrono::steady_clock::time_point until);
    // A deadline for a whole exchange: reads waiting past it fail with `message`. Cleared with
    // std::nullopt.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline, std::string message = {});

private:
    // Reads once from the transport into the splitter; the end of the stream is an error.
    Status fill();
    Status flush_queued();

    std::unique_ptr<Transport> transport_;
    FrameSplitter splitter_;
    std::unique_ptr<Cfb8> writer_cipher_;
    Bytes queued_;  // whole plain frames from queue_packet, not yet written
};

// Resolves "host:port" and connects to the first address that accepts; fails with
// "connect {host}:{port}" over the last connect error or "could not resolve to any addresses".
Result<Connection> connect_server(std::string_view host, std::uint16_t port);

Result<Packet> read_packet(Connection& connection, Compression compression);
Status write_packet(Connection& connection, std::int32_t id, std::span<const std::uint8_t> body,
                    Compression compression);
Status enable_encryption(Connection& connection, std::span<const std::uint8_t> secret);

}  // namespace quill::net
