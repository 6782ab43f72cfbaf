#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/connection.hpp"
#include "protocol/address.hpp"
#include "protocol/legacy_status.hpp"
#include "protocol/pinger.hpp"
#include "protocol/status_packets.hpp"
#include "packet_table.hpp"
#include "support/loopback_dns.hpp"
#include "support/loopback_peer.hpp"

namespace quill::protocol {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using quill::test::RefusingPort;
using wire::Bytes;

struct AddressCase {
    const char* text;
    std::optional<ServerAddress> want;
    const char* error = "";
};

TEST(ParseAddress, EveryFormThePlayerTypes) {
    const AddressCase cases[] = {
        {"play.example.test", ServerAddress{"play.example.test", std::nullopt, false}},
        {"play.example.test:25566", ServerAddress{"play.example.test", 25566, false}},
        {"127.0.0.1", ServerAddress{"127.0.0.1", std::nullopt, true}},
        {"127.0.0.1:0", ServerAddress{"127.0.0.1", 0, true}},
        {"[::1]", ServerAddress{"::1", std::nullopt, true}},
        {"[2001:db8::7]:65535", ServerAddress{"2001:db8::7", 65535, true}},
        {"2001:db8::7", ServerAddress{"2001:db8::7", std::nullopt, true}},
        // The last group of a bare IPv6 literal is never a port.
        {"::1:2556", ServerAddress{"::1:2556", std::nullopt, true}},
        {"::1:25565", std::nullopt, "::1:25565 is not an IPv6 address (a port needs [address]:port)"},
        {"", std::nullopt, "empty address"},
        {"host:", std::nullopt, "missing port after ':'"},
        {":25565", std::nullopt, "empty host"},
        {"host:70000", std::nullopt, "port 70000 out of range"},
        {"host:99999999999999999999", std::nullopt, "port 99999999999999999999 out of range"},
        {"host:+1", std::nullopt, "port +1 is not a decimal number"},
        {"host:0x10", std::nullopt, "port 0x10 is not a decimal number"},
        {"[::1", std::nullopt, "missing ']'"},
        {"[::1]25565", std::nullopt, "unexpected 25565 after ']'"},
        {"[::1]:", std::nullopt, "missing port after ':'"},
        {"[example.test]:1", std::nullopt, "example.test is not an IPv6 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_address(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
    EXPECT_TRUE(parse_address("play.example.test")->wants_srv());
    EXPECT_FALSE(parse_address("play.example.test:25565")->wants_srv());
    EXPECT_FALSE(parse_address("10.0.0.1")->wants_srv());
}

TEST(StatusPackets, Layouts) {
    using test::expect_layout;
    expect_layout(status::StatusRequest{}, {});
    expect_layout(status::StatusResponse{"{}"}, {0x02, '{', '}'});
    expect_layout(status::PingRequest{}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    expect_layout(status::PongResponse{0x0123456789ABCDEF}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    test::expect_decode_error<status::PingRequest>({0x01, 0x02}, "ping payload");
    // Any pong body is a pong.
    auto short_pong = decode_body<status::PongResponse>(Bytes{0x01, 0x02});
    ASSERT_TRUE(short_pong);
    EXPECT_FALSE(short_pong->payload);
}

Bytes string_body(const std::string& text) { return encode(status::StatusResponse{text}).take(); }

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(StatusPackets, StatusTextIsBoundedInCharacters) {
    const std::string too_long = "status json string longer than 32767 characters";
    struct Case {
        const char* name;
        Bytes body;
        const char* error;
    };
    const Case cases[] = {
        {"trailing bytes ignored", {0x02, '{', '}', 0xFF}, nullptr},
        {"32767 ascii", string_body(repeat("a", 32767)), nullptr},
        {"32768 ascii", string_body(repeat("a", 32768)), too_long.c_str()},
        {"32767 two-byte characters", string_body(repeat("\xC3\xA9", 32767)), nullptr},
        {"32767 three-byte characters", string_body(repeat("\xE2\x82\xAC", 32767)), nullptr},
        // Characters outside the basic plane count twice, as the game counts them.
        {"16383 four-byte characters", string_body(repeat("\xF0\x9F\x98\x80", 16383)), nullptr},
        {"16384 four-byte characters", string_body(repeat("\xF0\x9F\x98\x80", 16384)), too_long.c_str()},
        {"length past the body", {0x05, 'a'}, "status json string"},
        {"invalid UTF-8", {0x02, 0xC3, 0x28}, "status json string"},
        {"empty body", {}, "status json string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_body<status::StatusResponse>(c.body);
        if (c.error == nullptr) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

Bytes utf16(std::u16string_view text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

Bytes legacy_answer(std::u16string_view text) {
    Bytes out = {0xFF, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
    const Bytes body = utf16(text);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

const std::u16string LEGACY_TEXT =
    u"\u00a71\0"
    u"78\0"
    u"1.6.4\0"
    u"A \u00a7aMinecraft\u00a7r Server\0"
    u"3\0"
    u"20"s;

TEST(LegacyStatus, RequestBytes) {
    Bytes want = {0xFE, 0x01, 0xFA, 0x00, 0x0B};
    const Bytes channel = utf16(u"MC|PingHost");
    want.insert(want.end(), channel.begin(), channel.end());
    want.insert(want.end(), {0x00, 0x19, 0x7F, 0x00, 0x09});  // 7 + 2 * 9 bytes follow; protocol 127; 9 units
    const Bytes host = utf16(u"127.0.0.1");
    want.insert(want.end(), host.begin(), host.end());
    want.insert(want.end(), {0x00, 0x00, 0x63, 0xDD});
    EXPECT_EQ(legacy::encode_request("127.0.0.1", 25565), want);
}

TEST(LegacyStatus, Answers) {
    const Bytes full = legacy_answer(LEGACY_TEXT);
    auto got = legacy::decode_answer(full);
    ASSERT_TRUE(got && *got) << (got ? "incomplete" : got.error().message());
    EXPECT_EQ(**got, (legacy::LegacyStatus{78, "1.6.4",
                                           "A \xC2\xA7"
                                           "aMinecraft\xC2\xA7r Server",
                                           3, 20}));

    // Every strict prefix asks for more bytes.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, full.size() - 1}) {
        SCOPED_TRACE(n);
        auto partial = legacy::decode_answer(std::span(full).first(n));
        ASSERT_TRUE(partial);
        EXPECT_FALSE(*partial);
    }
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;
    };
    const Case bad[] = {
        {"not a kick packet", {0x00, 0x00, 0x00}, "legacy answer starts with 0x00, not 0xff"},
        {"pre-1.4 form", legacy_answer(u"A server\u00a73\u00a720"), "legacy answer is not a 1.6 status"},
        {"missing field",
         legacy_answer(u"\u00a71\0"
                       u"78\0"
                       u"1.6.4\0"
                       u"motd\0"
                       u"3"sv),
         "legacy answer has 4 fields, not 5"},
        {"bad count",
         legacy_answer(u"\u00a71\0"
                       u"78\0"
                       u"1.6.4\0"
                       u"motd\0"
                       u"three\0"
                       u"20"sv),
         "legacy online three is not a 32-bit integer"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        auto r = legacy::decode_answer(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// ---- Pinging real sockets ----

// A loopback TCP server that hands each accepted connection, one after another, to its script.
class RawServer {
public:
    using Script = std::function<void(int fd, int connection)>;

    explicit RawServer(Script script, int connections = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script), connections] {
            for (int n = 0; n < connections && !stop_;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) continue;
                script(client, n++);
                ::close(client);
            }
        });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Reads what arrives within `wait`, up to `limit` bytes; stops early at end of stream.
Bytes read_for(int fd, std::chrono::milliseconds wait, std::size_t limit = 1 << 20) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got.size() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

void send_bytes(int fd, const Bytes& bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

Bytes frame(std::int32_t id, const Bytes& body) { return net::encode_frame(id, body, net::Compression::off()); }

// Answers a status ping after `delay`: status, then the pong.
RawServer::Script answering(std::string json, std::chrono::milliseconds delay = 0ms) {
    return [json = std::move(json), delay](int fd, int) {
        // handshake + request arrive together; the exact bytes are checked elsewhere
        read_for(fd, 200ms, 1);
        std::this_thread::sleep_for(delay);
        send_bytes(fd, frame(0x00, string_body(json)));
        read_for(fd, 2s, 10);  // the ping frame
        send_bytes(fd, frame(0x01, Bytes(8, 0)));
        read_for(fd, 2s);  // until the client closes
    };
}

const std::string STATUS = R"({"version": {"name": "1.21.1", "protocol": 767}, "players": {"max": 20, "online": 2}})";

std::string outcome(const PingReport& report) {
    if (!report.result) return "error: " + report.result.error().message();
    const auto& s = report.result->status;
    return (s.version ? s.version->name : std::string("-")) + " " + std::to_string(s.players ? s.players->online : -1);
}

TEST(PingMany, EveryKindOfServerAtOnceInAboutOneTimeOut) {
    RawServer answer(answering(STATUS));
    RawServer late(answering(STATUS, 400ms));
    // Three servers that accept and never answer: one after another they would take three time-outs.
    RawServer silent1([](int fd, int) { read_for(fd, 3s); });
    RawServer silent2([](int fd, int) { read_for(fd, 3s); });
    RawServer silent3([](int fd, int) { read_for(fd, 3s); });
    RawServer garbage([](int fd, int) {
        read_for(fd, 200ms, 1);
        send_bytes(fd, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        read_for(fd, 2s);
    });
    RawServer huge([](int fd, int) {
        read_for(fd, 200ms, 1);
        send_bytes(fd, {0x80, 0x80, 0x80, 0x04});  // a frame of 8 MiB
        read_for(fd, 2s);
    });
    // A frame trickled out a byte at a time never finishes inside the whole-exchange deadline.
    RawServer trickle([](int fd, int) {
        read_for(fd, 200ms, 1);
        send_bytes(fd, {0x90, 0xBF, 0x05, 0x00});
        for (int i = 0; i < 20; ++i) {
            send_bytes(fd, {'x'});
            std::this_thread::sleep_for(100ms);
        }
    });
    RefusingPort refused;

    const std::vector<PingTarget> targets = {
        {"127.0.0.1", answer.port()},  {"127.0.0.1", silent1.port()}, {"127.0.0.1", late.port()},
        {"127.0.0.1", silent2.port()}, {"127.0.0.1", refused.port()}, {"127.0.0.1", garbage.port()},
        {"127.0.0.1", silent3.port()}, {"127.0.0.1", huge.port()},    {"127.0.0.1", trickle.port()},
    };
    const auto start = std::chrono::steady_clock::now();
    auto reports = ping_many(targets, {.timeout = 1s});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reports) << reports.error().message();
    const std::vector<std::string> want = {
        "1.21.1 2",
        "error: timed out after 1 s",
        "1.21.1 2",
        "error: timed out after 1 s",
        "error: connect 127.0.0.1:" + std::to_string(refused.port()),
        "error: varint too long",
        "error: timed out after 1 s",
        "error: status frame length 8388608 exceeds 98305",
        "error: timed out after 1 s",
    };
    ASSERT_EQ(reports->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcome((*reports)[i]), want[i]);
        EXPECT_EQ((*reports)[i].host, "127.0.0.1");
        EXPECT_EQ((*reports)[i].port, targets[i].port);
    }
    EXPECT_GE((*reports)[2].result->latency_ms, 400u);
    EXPECT_LT(elapsed, 2500ms);
}

TEST(PingMany, FewerSlotsThanServersStillPingsEveryOne) {
    std::vector<std::unique_ptr<RawServer>> servers;
    std::vector<PingTarget> targets;
    for (int i = 0; i < 6; ++i) {
        servers.push_back(std::make_unique<RawServer>(answering(STATUS, 50ms)));
        targets.push_back({"127.0.0.1", servers.back()->port()});
    }
    auto reports = ping_many(targets, {.timeout = 5s, .max_in_flight = 2});
    ASSERT_TRUE(reports);
    for (const auto& r : *reports) EXPECT_EQ(outcome(r), "1.21.1 2");
}

TEST(PingMany, OldServerAnswersTheLegacyQuery) {
    Bytes modern_request;
    Bytes legacy_request;
    RawServer old(
        [&](int fd, int connection) {
            if (connection == 0) {
                // A 1.6 server drops a client that opens with a modern handshake.
                modern_request = read_for(fd, 300ms);
                return;
            }
            legacy_request = read_for(fd, 300ms);
            send_bytes(fd, legacy_answer(LEGACY_TEXT));
        },
        2);
    const std::vector<PingTarget> targets = {{"127.0.0.1", old.port()}};
    auto reports = ping_many(targets, {.timeout = 3s});
    ASSERT_TRUE(reports);
    const auto& report = reports->front();
    ASSERT_TRUE(report.result) << report.result.error().message();
    EXPECT_TRUE(report.legacy);
    const auto& status = report.result->status;
    EXPECT_EQ(status.version, (Version{"1.6.4", 78}));
    EXPECT_EQ(status.players, (Players{20, 3}));
    EXPECT_EQ(status.description,
              "A \xC2\xA7"
              "aMinecraft\xC2\xA7r Server");
    EXPECT_EQ(modern_request.size() > 3 ? modern_request[2] : 0, 0xFF);  // the handshake's protocol 767
    EXPECT_EQ(legacy_request, legacy::encode_request("127.0.0.1", old.port()));
}

TEST(PingMany, ServerThatClosesOnBothQueriesReportsTheModernFailure) {
    int connections = 0;
    RawServer closing(
        [&](int fd, int) {
            ++connections;
            read_for(fd, 200ms);
        },
        2);
    const std::vector<PingTarget> targets = {{"127.0.0.1", closing.port()}};
    auto reports = ping_many(targets, {.timeout = 3s});
    ASSERT_TRUE(reports);
    EXPECT_EQ(outcome(reports->front()), "error: failed to fill whole buffer");
    EXPECT_FALSE(reports->front().legacy);
    EXPECT_EQ(connections, 2);
}

// Status exchanges that record the handshake, to see which host and port it named.
struct RecordingServer {
    Bytes handshake;
    RawServer server{[this](int fd, int) {
        handshake = read_for(fd, 300ms);
        send_bytes(fd, frame(0x00, string_body("{}")));
        read_for(fd, 1s, 10);
        send_bytes(fd, frame(0x01, Bytes(8, 0)));
        read_for(fd, 1s);
    }};
};

// The handshake frame the client sends first: host text and port.
std::pair<std::string, std::uint16_t> handshake_target(const Bytes& bytes) {
    wire::PacketReader r(bytes);
    r.read_varint("field");  // frame length
    r.read_varint("field");  // packet id
    r.read_varint("field");  // protocol
    auto host = r.read_string("field");
    auto port = r.read_u16("field");
    return {host.value_or("?"), port.value_or(0)};
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

TEST(PingMany, SrvRecordsFromTheConfiguredDnsServer) {
    RecordingServer behind_srv;
    RecordingServer plain;
    RefusingPort closed;
    quill::test::LoopbackDns dns({{"_minecraft._tcp.play.example.test", "mc.example.test", behind_srv.server.port()},
                                  {"_minecraft._tcp.closed.example.test", "mc.example.test", closed.port()}},
                                 {{"mc.example.test", "127.0.0.1"}, {"plain.example.test", "127.0.0.1"}});
    ScopedEnv env("QUILL_DNS_SERVERS", dns.servers());

    const std::vector<PingTarget> targets = {
        {"play.example.test", 25565, true},
        // No record: the host itself on the given port.
        {"plain.example.test", plain.server.port(), true},
        {"closed.example.test", 25565, true},
        {"nowhere.example.test", 25565, true},
        // A typed port never asks for a record.
        {"mc.example.test", closed.port(), false},
    };
    auto reports = ping_many(targets, {.timeout = 3s});
    ASSERT_TRUE(reports) << reports.error().message();

    const auto& srv = (*reports)[0];
    ASSERT_TRUE(srv.result) << srv.result.error().message();
    EXPECT_EQ(srv.srv, "_minecraft._tcp.play.example.test");
    EXPECT_EQ(srv.host, "mc.example.test");
    EXPECT_EQ(srv.port, behind_srv.server.port());
    // The handshake names the record's target, as the game's client does.
    EXPECT_EQ(handshake_target(behind_srv.handshake),
              std::make_pair(std::string("mc.example.test"), behind_srv.server.port()));

    const auto& direct = (*reports)[1];
    ASSERT_TRUE(direct.result) << direct.result.error().message();
    EXPECT_EQ(direct.srv, std::nullopt);
    EXPECT_EQ(handshake_target(plain.handshake),
              std::make_pair(std::string("plain.example.test"), plain.server.port()));

    EXPECT_EQ(outcome((*reports)[2]), "error: connect mc.example.test:" + std::to_string(closed.port()));
    EXPECT_EQ((*reports)[2].srv, "_minecraft._tcp.closed.example.test");
    ASSERT_FALSE((*reports)[3].result);
    EXPECT_EQ((*reports)[3].result.error().message(), "connect nowhere.example.test:25565");
    ASSERT_NE((*reports)[3].result.error().cause(), nullptr);
    EXPECT_EQ((*reports)[3].result.error().chain(), "connect nowhere.example.test:25565: Domain name not found");
    EXPECT_TRUE((*reports)[3].result.error().is(ErrorKind::NotFound));
    EXPECT_TRUE((*reports)[2].result.error().is(ErrorKind::Refused));
    EXPECT_EQ(outcome((*reports)[4]), "error: connect mc.example.test:" + std::to_string(closed.port()));

    // Logins go where the record points too.
    auto login = resolve_endpoint(*parse_address("play.example.test"), 3s);
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->host, "mc.example.test");
    EXPECT_EQ(login->port, behind_srv.server.port());
    EXPECT_EQ(login->srv, "_minecraft._tcp.play.example.test");
    auto no_record = resolve_endpoint(*parse_address("plain.example.test"), 3s);
    ASSERT_TRUE(no_record);
    EXPECT_EQ(no_record->host, "plain.example.test");
    EXPECT_EQ(no_record->port, 25565);
    EXPECT_EQ(no_record->srv, std::nullopt);

    const auto questions = dns.questions();
    EXPECT_EQ(std::count(questions.begin(), questions.end(), "SRV _minecraft._tcp.mc.example.test"), 0);
    auto typed = resolve_endpoint(*parse_address("play.example.test:7"), 3s);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->host, "play.example.test");
    EXPECT_EQ(typed->port, 7);
    EXPECT_EQ(dns.questions().size(), questions.size());  // a typed port asks nothing
}

TEST(PingMany, MalformedDnsServerSettingFailsTheRun) {
    ScopedEnv env("QUILL_DNS_SERVERS", "not a server");
    const std::vector<PingTarget> targets = {{"play.example.test", 25565, true}};
    auto reports = ping_many(targets);
    ASSERT_FALSE(reports);
    EXPECT_EQ(reports.error().message(), "DNS servers not a server");
}

}  // namespace
}  // namespace quill::protocol
