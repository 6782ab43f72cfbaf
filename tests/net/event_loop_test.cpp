#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/event_loop.hpp"
#include "net/listener.hpp"
#include "net/stream.hpp"
#include "platform/try.hpp"
#include "support/loopback_peer.hpp"

namespace quill::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackPeer;

TEST(EventLoop, TimersRunInOrderCancelledOnesNeverAndPostedTasksAtTheEndOfTheTurn) {
    EventLoop loop;
    std::vector<std::string> order;
    const auto now = Clock::now();
    loop.at(now + 30ms, [&] { order.push_back("late"); });
    const auto dropped = loop.at(now + 10ms, [&] { order.push_back("cancelled"); });
    loop.at(now + 20ms, [&] {
        order.push_back("early");
        loop.post([&] { order.push_back("posted by early"); });
    });
    loop.cancel(dropped);
    loop.cancel(dropped);                               // twice is harmless
    ASSERT_TRUE(loop.run_until([] { return false; }));  // returns once nothing is left
    EXPECT_EQ(order, (std::vector<std::string>{"early", "posted by early", "late"}));
    EXPECT_GE(Clock::now() - now, 30ms);
    EXPECT_FALSE(loop.busy());
}

TEST(EventLoop, WatchedSocketsWakeItAndForgottenOnesNever) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    EventLoop loop;
    std::vector<std::uint32_t> seen;
    ASSERT_TRUE(loop.watch(pair[0], EPOLLIN, [&](std::uint32_t events) {
        seen.push_back(events);
        char byte;
        while (::recv(pair[0], &byte, 1, 0) > 0) {}
    }));
    ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
    ASSERT_TRUE(loop.run_once(Clock::now() + 1s));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0] & EPOLLIN, 0u);

    // Bytes waiting on a forgotten socket do not reach its old handler.
    loop.forget(pair[0]);
    ASSERT_EQ(::send(pair[1], "y", 1, 0), 1);
    ASSERT_TRUE(loop.run_once(Clock::now() + 50ms));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(loop.busy());

    // A descriptor closed without being forgotten and its number reused: watching it again works.
    ASSERT_TRUE(loop.watch(pair[0], EPOLLIN, [](std::uint32_t) {}));
    ::close(pair[0]);
    int again[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, again), 0);
    bool woke = false;
    ASSERT_TRUE(loop.watch(again[0], EPOLLIN, [&](std::uint32_t) { woke = true; }));
    ASSERT_EQ(::send(again[1], "z", 1, 0), 1);
    ASSERT_TRUE(loop.run_once(Clock::now() + 1s));
    EXPECT_TRUE(woke);
    loop.forget(again[0]);
    if (again[0] != pair[0]) loop.forget(pair[0]);
    for (int fd : {pair[1], again[0], again[1]}) ::close(fd);
}

// A source in poll's terms (as the resolver is) gets its results and a call every turn.
class PipeSource final : public EventLoop::PollSource {
public:
    explicit PipeSource(int fd) : fd_(fd) {}
    void poll_fds(std::vector<pollfd>& fds) const override { fds.push_back({fd_, POLLIN, 0}); }
    std::optional<Clock::time_point> next_wake() const override { return Clock::now() + 20ms; }
    void process(std::span<const pollfd> fds) override {
        ++calls;
        for (const pollfd& p : fds) {
            if (p.fd == fd_ && (p.revents & POLLIN) != 0) ++readable;
        }
    }
    int calls = 0;
    int readable = 0;

private:
    int fd_;
};

TEST(EventLoop, PollSourcesSeeTheirEventsAndTheirTimeOuts) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EventLoop loop;
    PipeSource source(pipe_fds[0]);
    loop.add_source(source);
    // Nothing to read: the source's own wake time ends the wait.
    const auto start = Clock::now();
    ASSERT_TRUE(loop.run_once(start + 5s));
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(source.readable, 0);
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    ASSERT_TRUE(loop.run_once(Clock::now() + 5s));
    EXPECT_EQ(source.readable, 1);
    loop.remove_source(source);
    EXPECT_FALSE(loop.busy());
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// Records what a stream hands over.
class Recorder final : public Stream::Handler {
public:
    Status on_packet(Packet& packet) override {
        packets.push_back(packet);
        if (on_each) return on_each(packet);
        return {};
    }
    void on_connected() override { connected = true; }
    void on_closed(const Status& outcome) override { closed = outcome; }

    std::function<Status(Packet&)> on_each;
    std::vector<Packet> packets;
    bool connected = false;
    std::optional<Status> closed;
};

const Bytes SECRET = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(Stream, FramesBothWaysAcrossCompressionAndEncryptionSwitchedMidStream) {
    LoopbackPeer server([](LoopbackPeer::Session& c) -> Status {
        auto hello = QUILL_TRY(c.read());
        if (hello.id != 0x00) return fail("expected hello");
        // Two frames in one write: the second is compressed, which the client learns from the first.
        Bytes both = encode_frame(0x03, Bytes{0x80, 0x02}, Compression::off());
        const Bytes big(600, 0x42);
        const Bytes compressed = encode_frame(0x10, big, Compression::on(256));
        both.insert(both.end(), compressed.begin(), compressed.end());
        QUILL_TRY(c.send_raw(both));
        c.compression = Compression::on(256);
        auto ack = QUILL_TRY(c.read());
        if (ack.id != 0x01) return fail("expected ack");
        QUILL_TRY(c.enable_encryption(SECRET));
        QUILL_TRY(c.send(0x11, Bytes(70000, 0x07)));
        auto sealed = QUILL_TRY(c.read());
        if (sealed.id != 0x02 || sealed.body != Bytes{0x09}) return fail("expected the sealed answer");
        return {};
    });
    EventLoop loop;
    Recorder recorder;
    Stream stream(loop, recorder);
    recorder.on_each = [&](Packet& packet) -> Status {
        if (packet.id == 0x03) stream.set_compression(Compression::on(256));
        if (packet.id == 0x10) {
            stream.send(0x01, {});
            // The ack leaves plain; everything after it both ways is sealed.
            QUILL_TRY(stream.enable_encryption(SECRET));
        }
        if (packet.id == 0x11) stream.send(0x02, Bytes{0x09});
        return {};
    };
    stream.connect("127.0.0.1", server.port(), 5s);
    stream.send(0x00, Bytes{0x01});  // queued until connected
    ASSERT_TRUE(loop.run_until([&] { return recorder.packets.size() == 3 || recorder.closed; }));
    ASSERT_EQ(recorder.packets.size(), 3u)
        << (recorder.closed && !*recorder.closed ? recorder.closed->error().message() : "");
    EXPECT_TRUE(recorder.connected);
    EXPECT_EQ(recorder.packets[1].body, Bytes(600, 0x42));
    EXPECT_EQ(recorder.packets[2].body, Bytes(70000, 0x07));
    stream.close_gracefully();
    ASSERT_TRUE(loop.run_until([&] { return recorder.closed.has_value(); }));
    EXPECT_TRUE(*recorder.closed);
    EXPECT_TRUE(server.finish());
}

TEST(Stream, EndsWithTheErrorItMeets) {
    struct Case {
        const char* name;
        std::function<Status(LoopbackPeer::Session&)> script;
        std::function<void(Stream&)> setup;
        std::string message;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"peer closes",
         [](LoopbackPeer::Session& c) -> Status {
             QUILL_TRY(c.read());
             return {};
         },
         [](Stream&) {}, "failed to fill whole buffer", ErrorKind::Closed},
        {"silent peer, idle time-out",
         [](LoopbackPeer::Session&) -> Status {
             std::this_thread::sleep_for(600ms);
             return {};
         },
         [](Stream& s) { s.set_idle_timeout(200ms); }, "timed out after 0.2 s", ErrorKind::TimedOut},
        {"deadline",
         [](LoopbackPeer::Session& c) -> Status {
             // Bytes trickle in, which keeps the idle time-out away but not the deadline.
             for (int i = 0; i < 8; ++i) {
                 if (!c.send_raw(Bytes{0x05})) break;
                 std::this_thread::sleep_for(50ms);
             }
             return {};
         },
         [](Stream& s) {
             s.set_idle_timeout(200ms);
             s.set_deadline(Clock::now() + 150ms, "login timed out after 0.15 s");
         },
         "login timed out after 0.15 s", ErrorKind::TimedOut},
        {"bad frame",
         [](LoopbackPeer::Session& c) -> Status {
             QUILL_TRY(c.send_raw(Bytes{0xff, 0xff, 0xff, 0xff, 0x7f}));
             std::this_thread::sleep_for(300ms);
             return {};
         },
         [](Stream&) {}, "bad frame length -1", ErrorKind::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server([&](LoopbackPeer::Session& s) { return c.script(s); }, 3s);
        EventLoop loop;
        Recorder recorder;
        Stream stream(loop, recorder);
        c.setup(stream);
        stream.connect("127.0.0.1", server.port(), 5s);
        stream.send(0x00, {});
        ASSERT_TRUE(loop.run_until([&] { return recorder.closed.has_value(); }));
        ASSERT_FALSE(*recorder.closed);
        EXPECT_EQ(recorder.closed->error().message(), c.message);
        EXPECT_TRUE(recorder.closed->error().is(c.kind));
        EXPECT_FALSE(loop.busy());
        (void)server.finish();
    }
}

TEST(Stream, ConnectFailuresNameTheAddress) {
    test::RefusingPort refusing;
    EventLoop loop;
    Recorder recorder;
    Stream stream(loop, recorder);
    stream.connect("127.0.0.1", refusing.port(), 5s);
    ASSERT_TRUE(loop.run_until([&] { return recorder.closed.has_value(); }));
    ASSERT_FALSE(*recorder.closed);
    EXPECT_EQ(recorder.closed->error().chain(),
              fmt::format("connect 127.0.0.1:{}: Connection refused", refusing.port()));
    EXPECT_TRUE(recorder.closed->error().is(ErrorKind::Refused));
    EXPECT_FALSE(recorder.connected);
}

}  // namespace
}  // namespace quill::net
