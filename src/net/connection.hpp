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
};

class Cfb8;

// One framed link to a peer over blocking reads and writes, for the demo server's and test peers'
// threads (`Connection::from_socket` on an accepted socket). The client's side runs on an event
// loop instead (net::Stream).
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
    // Writes exactly one frame.
    Status write_packet(std::int32_t id, std::span<const std::uint8_t> body, Compression compression);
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

    // Waits until a byte can be read (true) or `until` passes (false).
    Result<bool> wait_readable(std::chrono::steady_clock::time_point until);

private:
    // Reads once from the transport into the splitter; the end of the stream is an error.
    Status fill();

    std::unique_ptr<Transport> transport_;
    FrameSplitter splitter_;
    std::unique_ptr<Cfb8> writer_cipher_;
};

Result<Packet> read_packet(Connection& connection, Compression compression);
Status write_packet(Connection& connection, std::int32_t id, std::span<const std::uint8_t> body,
                    Compression compression);
Status enable_encryption(Connection& connection, std::span<const std::uint8_t> secret);

}  // namespace quill::net
