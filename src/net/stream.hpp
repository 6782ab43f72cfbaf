#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/event_loop.hpp"
#include "net/frame_splitter.hpp"
#include "net/resolver.hpp"
#include "platform/error.hpp"

namespace quill::net {

class Cfb8;
class Connector;

// One framed connection on an event loop, the client's side of a session: it resolves and
// connects (every address raced), cuts frames out of what arrives, writes what is sent at the
// end of the turn (frames sent together leave in one segment), encrypts and compresses as told,
// and ends on the peer's close, an error, an idle time-out or a deadline. It never waits: the
// loop's turns drive it, so one thread holds as many streams as it has descriptors.
class Stream {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // Connected (not called for an adopted socket).
        virtual void on_connected() {}
        // One whole frame. An error ends the stream with it. Compression and encryption set
        // here apply from the next frame on.
        virtual Status on_packet(Packet& packet) = 0;
        // The stream has ended: with the error that ended it, or success after close_gracefully.
        // Called once; the stream may be dropped from here on, but not inside this call.
        virtual void on_closed(const Status& outcome) = 0;
    };

    Stream(EventLoop& loop, Handler& handler);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // Resolves `host` (a literal as it is; a name on `resolver`, or on a resolver of the
    // stream's own when null) and races its addresses; everything within `timeout`. Failures
    // end the stream with "connect {host}:{port}" over the cause.
    void connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                 Resolver* resolver = nullptr);
    // Takes a connected socket (made non-blocking here).
    Status adopt(int fd);

    void set_compression(Compression compression);
    Compression compression() const { return compression_; }
    // Queues a frame; what is queued in a turn is written at its end. Ignored once closed.
    void send(std::int32_t id, std::span<const std::uint8_t> body);
    // Raw bytes, encrypted once encryption is on.
    void send_raw(std::span<const std::uint8_t> bytes);
    // Both directions, from the next byte on (frames sent before still leave plain).
    // "Invalid Length" unless the secret has 16 bytes; a second call fails.
    Status enable_encryption(std::span<const std::uint8_t> secret);
    bool encrypted() const;

    // With no byte from the peer for `timeout`, the stream ends with "timed out after {timeout}".
    void set_idle_timeout(std::optional<std::chrono::milliseconds> timeout);
    // At `deadline` the stream ends with `message` (a time-out); cleared with std::nullopt.
    void set_deadline(std::optional<EventLoop::Clock::time_point> deadline, std::string message = {});

    // Ends the stream now with `why`, reported as any other end.
    void abort(Error why);
    // Leaves so the peer sees an orderly close, never a reset: writes what is queued, shuts
    // down the sending side, reads and discards what the peer still sends (at most
    // `drain_time` and 1 MiB, until its end of stream), then closes and reports success.
    void close_gracefully(std::chrono::milliseconds drain_time = std::chrono::milliseconds(250));

    bool connected() const { return fd_ >= 0 && !closing_; }
    bool closed() const { return closed_; }
    std::uint64_t bytes_received() const { return bytes_received_; }

private:
    void connect_to(std::vector<SocketAddress> addresses);
    void on_events(std::uint32_t events);
    void receive();
    void flush();
    void schedule_flush();
    void shut_down_sending();
    void end(Status outcome);
    void arm_idle_timer();
    void idle_check();

    EventLoop& loop_;
    Handler& handler_;
    int fd_ = -1;
    FrameSplitter splitter_;
    Compression compression_;
    std::unique_ptr<Cfb8> writer_cipher_;
    Bytes out_;
    std::size_t out_pos_ = 0;
    bool flush_posted_ = false;
    bool want_write_ = false;
    bool closing_ = false;  // close_gracefully: draining
    bool shut_down_ = false;
    bool closed_ = false;
    std::size_t drained_ = 0;
    std::uint64_t bytes_received_ = 0;

    std::string host_;
    std::uint16_t port_ = 0;
    std::chrono::milliseconds connect_timeout_{0};
    EventLoop::Clock::time_point connect_started_{};
    std::unique_ptr<Resolver> own_resolver_;
    std::unique_ptr<Connector> connector_;

    std::optional<std::chrono::milliseconds> idle_timeout_;
    EventLoop::Clock::time_point last_received_{};
    std::optional<EventLoop::TimerId> idle_timer_;
    std::optional<EventLoop::TimerId> deadline_timer_;
    std::string deadline_message_;
    std::optional<EventLoop::TimerId> drain_timer_;
    std::optional<EventLoop::TimerId> resolve_timer_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace quill::net
