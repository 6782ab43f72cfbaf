/*
 * Tests http::get against its body-size limit, low-speed abort and deadline, and checks the
 * ErrorKind each failure carries. test::HttpMock serves fixed responses for ordinary cases.
 * SlowPeer is a one-connection loopback server that streams a body piece by piece at a set pace,
 * so a body can be made to trickle, run forever or exceed a limit. chain flattens an error and its
 * causes into one string for comparing messages.
 */
#include "platform/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_mock.hpp"

namespace quill::platform::http {
namespace {

using namespace std::chrono_literals;

// One connection on 127.0.0.1: reads the request head, sends `head`, then `piece` every
// `every` until the client goes away or `stop` is set.
class SlowPeer {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The
    // serving thread starts last, once port_ is known, so url() is valid as soon as construction
    // ends.
    SlowPeer(std::string head, std::string piece, std::chrono::milliseconds every)
        : head_(std::move(head)), piece_(std::move(piece)), every_(every) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Order matters: stop_ ends the send loop, and shutdown wakes a blocked accept when no client
    // ever connected. The listener is closed only after join, so serve never uses a closed
    // descriptor.
    ~SlowPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc"; }

private:
    // Accepts only one client; a failed accept (after shutdown) just returns.
    void serve() {
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the request head; the request itself is never
        // inspected, and a closed or failed receive stops the wait.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // MSG_NOSIGNAL makes a send to a client that hung up fail with an error instead of raising
        // SIGPIPE in the test process.
        bool open = ::send(client, head_.data(), head_.size(), MSG_NOSIGNAL) >= 0;
        while (open && !stop_) {
            open = ::send(client, piece_.data(), piece_.size(), MSG_NOSIGNAL) >= 0;
            // The sleep follows each piece, so 0ms sends as fast as the socket takes them.
            std::this_thread::sleep_for(every_);
        }
        ::close(client);
    }

    std::string head_, piece_;
    std::chrono::milliseconds every_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test thread while serve reads it on its own
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Example: an error "read body" caused by "response body larger than 4096 bytes" gives "read body
// / response body larger than 4096 bytes".
std::string chain(const Error& error) {
    std::string out = error.message();
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) out += " / " + cause->message();
    return out;
}

TEST(HttpLimits, BodiesOverTheLimitAreRefused) {
    test::HttpMock mock;
    mock.on("GET", "/big", test::MockResponse{.body = std::string(5000, 'x')});
    // (4 << 20) + 1 is 4194305 bytes, one past 4 MiB, so only the default limit rejects it.
    mock.on("GET", "/huge", test::MockResponse{.body = std::string((4 << 20) + 1, 'x')});
    mock.on("GET", "/fits", test::MockResponse{.body = std::string(4096, 'x')});

    // A body of exactly max_body bytes is accepted: the limit is inclusive.
    EXPECT_EQ(get(mock.base() + "/fits", {.max_body = 4096}).value().size(), 4096u);
    auto declared = get(mock.base() + "/big", {.max_body = 4096});
    ASSERT_FALSE(declared);
    EXPECT_TRUE(is_body_failure(declared.error()));
    EXPECT_EQ(chain(declared.error()), "read body / response body larger than 4096 bytes");
    auto by_default = get(mock.base() + "/huge");
    ASSERT_FALSE(by_default);
    EXPECT_EQ(chain(by_default.error()), "read body / response body larger than 4 MiB");

    // Without a Content-Length the bytes are counted as they arrive.
    SlowPeer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                     "400\r\n" + std::string(1024, 'y') + "\r\n", 0ms);
    // Each piece is one chunk of 0x400 = 1024 bytes. Sixty-four chunks reach 65536, and the next
    // one passes the limit; the stream never ends, so only the limit can stop it.
    auto counted = get(chunked.url(), {.max_body = 64 * 1024});
    ASSERT_FALSE(counted);
    EXPECT_EQ(chain(counted.error()), "read body / response body larger than 65536 bytes");
}

TEST(HttpLimits, TrickleAndEndlessBodiesEnd) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    SlowPeer trickle(head, "x", 500ms);  // 2 bytes a second
    auto slow =
        get(trickle.url(), {.max_body = 1 << 30, .deadline = 30s, .low_speed_bytes = 100, .low_speed_time = 1s});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "read body");
    ASSERT_NE(slow.error().cause(), nullptr);
    EXPECT_TRUE(slow.error().cause()->message().starts_with("Operation too slow")) << chain(slow.error());

    // A thousand bytes every 50ms is about 20000 bytes a second, well over the speed floor. The
    // 100000000-byte length would take roughly 5000 seconds, so only the 1500ms deadline stops it.
    SlowPeer endless(head, std::string(1000, 'x'), 50ms);  // fast enough, but never done
    auto late =
        get(endless.url(), {.max_body = 1 << 30, .deadline = 1500ms, .low_speed_bytes = 100, .low_speed_time = 30s});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "read body");
    ASSERT_NE(late.error().cause(), nullptr);
    EXPECT_TRUE(late.error().cause()->message().starts_with("Operation timed out")) << chain(late.error());
}

// Failures carry a kind that callers branch on (retry or not); the messages stay as they were.
TEST(HttpErrors, EachFailureHasItsKind) {
    test::HttpMock mock;
    mock.on("GET", "/gone", test::MockResponse{.status = 404, .body = "no"});
    mock.on("GET", "/big", test::MockResponse{.body = std::string(5000, 'x')});
    // A port bound but not listening refuses connections, and nothing else can take it meanwhile.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 again picks a free port; with no listen() call, connecting to it is refused.
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string refusing = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    SlowPeer trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", "x", 200ms);

    auto gone = get(mock.base() + "/gone");
    auto big = get(mock.base() + "/big", {.max_body = 4096});
    auto refused = get(refusing);
    // Five bytes a second clears a floor of 1 byte per 30s, so the 1s deadline is what cuts the
    // body.
    auto late = get(trickle.url(), {.max_body = 1 << 30, .deadline = 1s, .low_speed_bytes = 1, .low_speed_time = 30s});
    ::close(bound);

    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::Http);
    EXPECT_EQ(gone.error().http_status(), 404);
    // A 404 is an HTTP failure, not a body failure; in this test only TooLarge and Truncated count
    // as body failures.
    EXPECT_FALSE(is_body_failure(gone.error()));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), ErrorKind::TooLarge);
    EXPECT_TRUE(is_body_failure(big.error()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Refused) << chain(refused.error());
    EXPECT_FALSE(is_body_failure(refused.error()));
    // A body cut short by the deadline is a broken body whose cause timed out.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ErrorKind::Truncated);
    EXPECT_TRUE(is_body_failure(late.error()));
    ASSERT_NE(late.error().cause(), nullptr);
    EXPECT_EQ(late.error().cause()->kind(), ErrorKind::TimedOut);
}

}  // namespace
}  // namespace quill::platform::http
