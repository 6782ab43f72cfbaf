#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "net/connection.hpp"
#include "net/connector.hpp"
#include "net/listener.hpp"
#include "net/socket.hpp"
#include "support/loopback_peer.hpp"

namespace quill::net {
namespace {

using test::LoopbackPeer;

// Serves captured bytes `slice` at a time (0 = everything at once) and keeps what is written.
class ScriptedTransport final : public Transport {
public:
    ScriptedTransport(Bytes input, std::size_t slice, Bytes* written = nullptr)
        : input_(std::move(input)), slice_(slice), written_(written) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
        std::size_t n = std::min(out.size(), input_.size() - pos_);
        if (slice_ != 0) n = std::min(n, slice_);
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }
    Status write_all(std::span<const std::uint8_t> bytes) override {
        if (written_ != nullptr) written_->insert(written_->end(), bytes.begin(), bytes.end());
        return {};
    }

private:
    Bytes input_;
    std::size_t slice_;
    std::size_t pos_ = 0;
    Bytes* written_;
};

template <class T>
Status drop_value(Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

Connection over(Bytes input, std::size_t slice = 0, Bytes* written = nullptr) {
    return Connection(std::make_unique<ScriptedTransport>(std::move(input), slice, written));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes zlib_compress(const Bytes& data) {
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    out.resize(len);
    return out;
}

Bytes varint(std::int32_t v) {
    Bytes out(5);
    out.resize(static_cast<std::size_t>(wire::encode_varint(v, out.data())));
    return out;
}

// A compressed frame declaring `declared` bytes of data whose zlib stream holds `data`.
Bytes compressed_frame(std::int32_t declared, const Bytes& data) {
    Bytes rest = concat({varint(declared), zlib_compress(data)});
    return concat({varint(static_cast<std::int32_t>(rest.size())), rest});
}

const Bytes SECRET = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Bytes FORTY_A(40, 'a');
const Bytes PING_PAYLOAD = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// AES-128/CFB8 with key = IV = SECRET, computed with an independent implementation.
// Frames 03 02 68 69 and 02 05 07, one cipher stream.
const Bytes ENCRYPTED_TWO_FRAMES = {0x09, 0x63, 0x4F, 0xB8, 0x77, 0x91, 0xE6};
// Frame 09 01 01 23 45 67 89 AB CD EF (packet 0x01, the ping payload).
const Bytes ENCRYPTED_PING = {0x03, 0xBD, 0xAC, 0xD5, 0x33, 0x77, 0x12, 0xF0, 0x01, 0x40};
// Frame 0D 29 78 9C 63 4E 24 12 00 00 37 67 0F 2C: packet 0x03 with forty 'a', compressed at level 6.
const Bytes PLAIN_COMPRESSED_A = {0x0D, 0x29, 0x78, 0x9C, 0x63, 0x4E, 0x24, 0x12, 0x00, 0x00, 0x37, 0x67, 0x0F, 0x2C};
const Bytes ENCRYPTED_COMPRESSED_A = {0x07, 0xCC, 0x96, 0x9A, 0x30, 0x37, 0xA8,
                                      0xE1, 0x1B, 0xF1, 0x92, 0x6D, 0xCE, 0xA3};

struct ReadCase {
    const char* name;
    Bytes wire;
    Compression compression;
    std::optional<Packet> want;
    std::string error;
};

// Every frame layout and every framing failure, as whole captured streams. "failed to fill
// whole buffer" rows end before their frame is whole.
std::vector<ReadCase> frame_table() {
    const auto off = Compression::off();
    const auto on = Compression::on(256);
    return {
        {"empty body", {0x01, 0x00}, off, Packet{0, {}}, ""},
        {"body follows the id", {0x04, 0x7F, 0x01, 0x02, 0x03}, off, Packet{0x7F, {1, 2, 3}}, ""},
        {"zero length", {0x00}, off, std::nullopt, "bad frame length 0"},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, off, std::nullopt, "bad frame length -1"},
        {"length above 8 MiB", {0x81, 0x80, 0x80, 0x04}, off, std::nullopt, "bad frame length 8388609"},
        {"length varint too long", {0x80, 0x80, 0x80, 0x80, 0x80}, off, std::nullopt, "varint too long"},
        {"fifth length byte's high bits dropped",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         off,
         std::nullopt,
         "bad frame length -1"},
        {"no packet id", {0x01, 0x80}, off, std::nullopt, "packet id"},
        {"closed inside the frame", {0x05, 0x00, 0x01}, off, std::nullopt, "failed to fill whole buffer"},
        {"closed inside the length", {0x80}, off, std::nullopt, "failed to fill whole buffer"},
        {"nothing at all", {}, off, std::nullopt, "failed to fill whole buffer"},
        {"uncompressed in compressed layout", {0x02, 0x00, 0x03}, on, Packet{3, {}}, ""},
        {"negative data length means uncompressed", {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x03}, on, Packet{3, {}}, ""},
        {"no packet id after data length", {0x01, 0x00}, on, std::nullopt, "packet id"},
        {"no data length", {0x01, 0x80}, on, std::nullopt, "data length"},
        {"compressed", PLAIN_COMPRESSED_A, on, Packet{3, FORTY_A}, ""},
        {"declared longer than inflated", compressed_frame(1000, concat({{0x03}, FORTY_A})), on, Packet{3, FORTY_A},
         ""},
        {"declared shorter than inflated", compressed_frame(10, concat({{0x03}, FORTY_A})), on, std::nullopt,
         "inflated data exceeds its declared length 10"},
        {"compressed empty data", compressed_frame(1, {}), on, std::nullopt, "packet id"},
        {"not a zlib stream", {0x04, 0x05, 0x00, 0x11, 0x22}, on, std::nullopt, "incorrect header check"},
        {"truncated zlib stream",
         {0x06, 0x29, 0x78, 0x9C, 0x63, 0x4E, 0x24},
         on,
         std::nullopt,
         "truncated zlib stream"},
    };
}

TEST(ReadPacket, FramesAndTheirFailures) {
    for (const auto& c : frame_table()) {
        SCOPED_TRACE(c.name);
        auto conn = over(c.wire);
        auto got = conn.read_packet(c.compression);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(ReadPacket, FrameLengthLimitIsInclusive) {
    Bytes frame = concat({{0x80, 0x80, 0x80, 0x04, 0x42}, Bytes(MAX_FRAME_LENGTH - 1, 0xEE)});
    auto conn = over(frame);
    auto got = conn.read_packet(Compression::off());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->id, 0x42);
    EXPECT_EQ(got->body.size(), static_cast<std::size_t>(MAX_FRAME_LENGTH - 1));
}

TEST(ReadPacket, DeclaredLengthAloneDoesNotSizeTheBuffer) {
    // A frame claiming 8 MiB whose sender stops after a few bytes: the reads asked of the
    // transport (which land in the frame buffer) stay near what arrived.
    class Recording final : public Transport {
    public:
        std::size_t largest = 0;
        Bytes input{0x80, 0x80, 0x80, 0x04, 0x42, 1, 2, 3};
        std::size_t pos = 0;
        Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
            largest = std::max(largest, out.size());
            const std::size_t n = std::min(out.size(), input.size() - pos);
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
            pos += n;
            return n;
        }
        Status write_all(std::span<const std::uint8_t>) override { return {}; }
    };
    auto transport = std::make_unique<Recording>();
    Recording* seen = transport.get();
    Connection conn(std::move(transport));
    auto got = conn.read_packet(Compression::off());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to fill whole buffer");
    EXPECT_LE(seen->largest, 128u * 1024);
}

TEST(ReadPacket, InflationStopsAtEightMebibytes) {
    // Nine MiB of zeros compress to a few KiB; a lying data length must not let them through.
    Bytes data(9 * 1024 * 1024, 0);
    auto conn = over(compressed_frame(std::numeric_limits<std::int32_t>::max(), data));
    auto got = conn.read_packet(Compression::on(0));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "inflated data exceeds 8388608 bytes");
}

TEST(ReadPacket, SlicedDeliveryGivesTheSamePackets) {
    const auto on = Compression::on(32);
    Bytes big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
    // Incompressible, larger than half the read buffer (read straight into the frame) and than
    // several growth steps of the frame buffer.
    Bytes noise(300000);
    std::uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
    // Build the stream with the writer and check it against frames written out above, so both
    // sides are pinned.
    Bytes stream;
    Connection writer = over({}, 0, &stream);
    ASSERT_TRUE(writer.write_packet(0x03, FORTY_A, on));
    ASSERT_TRUE(writer.write_packet(0x10, Bytes{1, 2, 3}, on));
    ASSERT_TRUE(writer.write_packet(0x7FFF, big, on));
    ASSERT_TRUE(writer.write_packet(0x20, noise, on));
    ASSERT_TRUE(writer.write_packet(0x21, Bytes{9}, on));
    ASSERT_EQ(Bytes(stream.begin(), stream.begin() + 14), PLAIN_COMPRESSED_A);
    ASSERT_GT(stream.size(), 300000u);
    const std::vector<Packet> want = {{0x03, FORTY_A}, {0x10, {1, 2, 3}}, {0x7FFF, big}, {0x20, noise}, {0x21, {9}}};

    for (bool encrypted : {false, true}) {
        Bytes wire = stream;
        if (encrypted) {
            wire.clear();
            Connection sealer = over({}, 0, &wire);
            ASSERT_TRUE(sealer.enable_encryption(SECRET));
            ASSERT_TRUE(sealer.write_raw(stream));
        }
        for (std::size_t slice : {1, 2, 7, 1021, 0}) {
            SCOPED_TRACE(testing::Message() << "encrypted " << encrypted << ", slice " << slice);
            auto conn = over(wire, slice);
            if (encrypted) {
                ASSERT_TRUE(conn.enable_encryption(SECRET));
            }
            for (const auto& packet : want) {
                auto got = conn.read_packet(on);
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_EQ(*got, packet);
            }
            auto end = conn.read_packet(on);
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().message(), "failed to fill whole buffer");
        }
    }
}

// Seals `plain` as the peer's cipher stream would.
Bytes sealed(const Bytes& plain) {
    Bytes wire;
    Connection sealer = over({}, 0, &wire);
    EXPECT_TRUE(sealer.enable_encryption(SECRET));
    EXPECT_TRUE(sealer.write_raw(plain));
    return wire;
}

// Feeds `wire` `slice` bytes at a time, taking every frame as soon as it is whole; stops at the
// first error.
struct Split {
    std::vector<Packet> packets;
    std::optional<Error> error;
};

Split split_in_slices(const Bytes& wire, std::size_t slice, Compression compression, bool encrypted) {
    FrameSplitter splitter(1024);
    splitter.set_compression(compression);
    if (encrypted) {
        EXPECT_TRUE(splitter.enable_decryption(SECRET));
    }
    Split out;
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = std::min(slice, wire.size() - at);
        splitter.feed(std::span(wire).subspan(at, n));
        at += n;
        for (;;) {
            auto next = splitter.next();
            if (!next) {
                out.error = std::move(next.error());
                return out;
            }
            if (!*next) break;
            out.packets.push_back(std::move(**next));
        }
    }
    return out;
}

TEST(FrameSplitter, SlicedFeedsGiveTheWholeFrameTable) {
    for (const auto& c : frame_table()) {
        for (bool encrypted : {false, true}) {
            const Bytes wire = encrypted ? sealed(c.wire) : c.wire;
            for (std::size_t slice : {1, 7, 1021, 70000}) {
                SCOPED_TRACE(testing::Message() << c.name << ", encrypted " << encrypted << ", slice " << slice);
                auto got = split_in_slices(wire, slice, c.compression, encrypted);
                if (c.want) {
                    ASSERT_FALSE(got.error) << got.error->message();
                    EXPECT_EQ(got.packets, std::vector<Packet>{*c.want});
                } else if (c.error == "failed to fill whole buffer") {
                    // Only the end of the stream makes this an error: the splitter still waits.
                    EXPECT_FALSE(got.error);
                    EXPECT_TRUE(got.packets.empty());
                } else {
                    ASSERT_TRUE(got.error);
                    EXPECT_EQ(got.error->message(), c.error);
                }
            }
        }
    }
}

TEST(FrameSplitter, SlicedStreamOfManyFramesWithCompressionAndEncryption) {
    Bytes noise(200000);  // incompressible, larger than the splitter's first buffer many times
    std::uint32_t x = 7;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
    const std::vector<Packet> want = {{0x03, FORTY_A}, {0x20, noise}, {0x10, {1, 2, 3}}, {0x7F, {}}};
    for (auto compression : {Compression::off(), Compression::on(32), Compression::on(-1)}) {
        Bytes plain;
        for (const auto& p : want) {
            const Bytes frame = encode_frame(p.id, p.body, compression);
            plain.insert(plain.end(), frame.begin(), frame.end());
        }
        for (bool encrypted : {false, true}) {
            const Bytes wire = encrypted ? sealed(plain) : plain;
            for (std::size_t slice : {1, 7, 1021, 70000}) {
                SCOPED_TRACE(testing::Message() << "threshold " << compression.threshold.value_or(-99) << ", encrypted "
                                                << encrypted << ", slice " << slice);
                auto got = split_in_slices(wire, slice, compression, encrypted);
                ASSERT_FALSE(got.error) << got.error->message();
                EXPECT_EQ(got.packets, want);
            }
        }
    }
}

TEST(FrameSplitter, PendingLengthOnlyOnceThePrefixIsWholeAndValid) {
    FrameSplitter splitter;
    EXPECT_EQ(splitter.pending_length(), std::nullopt);
    splitter.feed(Bytes{0x80});
    EXPECT_EQ(splitter.pending_length(), std::nullopt);
    splitter.feed(Bytes{0x01, 0x00});
    EXPECT_EQ(splitter.pending_length(), 128);
    FrameSplitter bad;
    bad.feed(Bytes{0x00});
    EXPECT_EQ(bad.pending_length(), std::nullopt);
    EXPECT_EQ(bad.next().error().message(), "bad frame length 0");
}

struct WriteCase {
    const char* name;
    std::int32_t id;
    Bytes body;
    Compression compression;
    Bytes want;
};

TEST(WritePacket, FrameLayouts) {
    const Bytes compressed_03 = {0x0A, 0x01, 0x78, 0x9C, 0x63, 0x06, 0x00, 0x00, 0x04, 0x00, 0x04};
    const WriteCase cases[] = {
        {"plain", 0x03, {}, Compression::off(), {0x01, 0x03}},
        {"plain with body", 0x00, {0xAA, 0xBB}, Compression::off(), {0x03, 0x00, 0xAA, 0xBB}},
        {"below threshold", 0x03, {}, Compression::on(256), {0x02, 0x00, 0x03}},
        {"negative threshold never compresses", 0x03, FORTY_A, Compression::on(-1),
         concat({{0x2A, 0x00, 0x03}, FORTY_A})},
        {"threshold 0 compresses everything", 0x03, {}, Compression::on(0), compressed_03},
        {"forty bytes at threshold 41", 0x03, FORTY_A, Compression::on(41), PLAIN_COMPRESSED_A},
        {"forty bytes at threshold 42", 0x03, FORTY_A, Compression::on(42), concat({{0x2A, 0x00, 0x03}, FORTY_A})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes written;
        auto conn = over({}, 0, &written);
        ASSERT_TRUE(conn.write_packet(c.id, c.body, c.compression));
        EXPECT_EQ(written, c.want);
        EXPECT_EQ(encode_frame(c.id, c.body, c.compression), c.want);
    }
}

TEST(WritePacket, DataOfExactlyTheThresholdIsCompressed) {
    // Packet id 0x00 takes one byte, so a body of n - 1 bytes makes n bytes of data.
    for (auto [body_len, compressed] : {std::pair{254u, false}, std::pair{255u, true}}) {
        Bytes frame = encode_frame(0x00, Bytes(body_len, 'x'), Compression::on(256));
        wire::PacketReader r(frame);
        ASSERT_TRUE(r.read_varint("field"));
        EXPECT_EQ(r.read_varint("field"), compressed ? 256 : 0) << body_len;
    }
}

TEST(Encryption, RejectsKeysThatAreNot16Bytes) {
    auto conn = over({});
    auto got = conn.enable_encryption(Bytes(15, 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Invalid Length");
    EXPECT_FALSE(conn.encrypted());
}

TEST(Encryption, SecondEnableKeepsTheRunningCipher) {
    Bytes written;
    auto conn = over(ENCRYPTED_TWO_FRAMES, 0, &written);
    ASSERT_TRUE(conn.enable_encryption(SECRET));
    auto first = conn.read_packet(Compression::off());
    ASSERT_TRUE(first);
    EXPECT_FALSE(conn.enable_encryption(SECRET));
    // Resetting the register here would garble the rest of the stream.
    auto second = conn.read_packet(Compression::off());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, (Packet{0x05, {0x07}}));
}

// A blocking client connection to a test peer on this machine, as the demo server's threads hold.
Result<Connection> connect_loopback(std::uint16_t port) {
    auto fd = QUILL_TRY(connect_any({*numeric_address("127.0.0.1", port)}, std::chrono::seconds(5)));
    return Connection::from_socket(fd);
}

TEST(Loopback, EncryptedRoundTrip) {
    LoopbackPeer peer([](LoopbackPeer::Session& s) -> Status {
        if (auto ok = s.send_raw(ENCRYPTED_TWO_FRAMES); !ok) return ok;
        if (auto ok = s.enable_encryption(SECRET); !ok) return ok;
        return drop_value(s.read());
    });
    auto conn = connect_loopback(peer.port());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(enable_encryption(*conn, SECRET));
    auto a = read_packet(*conn, Compression::off());
    auto b = read_packet(*conn, Compression::off());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (Packet{0x02, {0x68, 0x69}}));
    EXPECT_EQ(*b, (Packet{0x05, {0x07}}));
    ASSERT_TRUE(write_packet(*conn, 0x01, PING_PAYLOAD, Compression::off()));
    ASSERT_TRUE(peer.finish());
    EXPECT_EQ(peer.wire_bytes(), ENCRYPTED_PING);
    ASSERT_EQ(peer.packets().size(), 1u);
    EXPECT_EQ(peer.packets()[0], (Packet{0x01, PING_PAYLOAD}));
}

TEST(Loopback, CompressedAndEncryptedRoundTrip) {
    LoopbackPeer peer([](LoopbackPeer::Session& s) -> Status {
        if (auto ok = s.send_raw(ENCRYPTED_COMPRESSED_A); !ok) return ok;
        if (auto ok = s.enable_encryption(SECRET); !ok) return ok;
        s.compression = Compression::on(0);
        return drop_value(s.read());
    });
    auto conn = connect_loopback(peer.port());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->enable_encryption(SECRET));
    auto got = conn->read_packet(Compression::on(0));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Packet{0x03, FORTY_A}));
    ASSERT_TRUE(conn->write_packet(0x03, FORTY_A, Compression::on(0)));
    ASSERT_TRUE(peer.finish());
    EXPECT_EQ(peer.wire_bytes(), ENCRYPTED_COMPRESSED_A);
}

TEST(Loopback, BytesBufferedBeforeEncryptionAreDecrypted) {
    // The last plain frame and the first encrypted one arrive in a single segment.
    LoopbackPeer peer([](LoopbackPeer::Session& s) -> Status {
        return s.send_raw(concat({{0x02, 0x01, 0x09}, ENCRYPTED_TWO_FRAMES}));
    });
    auto conn = connect_loopback(peer.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(peer.finish());
    auto plain = conn->read_packet(Compression::off());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (Packet{0x01, {0x09}}));
    ASSERT_TRUE(conn->enable_encryption(SECRET));
    auto sealed = conn->read_packet(Compression::off());
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(*sealed, (Packet{0x02, {0x68, 0x69}}));
}

TEST(Loopback, PeerClosingMidFrameEndsTheRead) {
    LoopbackPeer peer([](LoopbackPeer::Session& s) -> Status { return s.send_raw(Bytes{0x05, 0x00, 0x01}); });
    auto conn = connect_loopback(peer.port());
    ASSERT_TRUE(conn);
    auto got = conn->read_packet(Compression::off());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to fill whole buffer");
    EXPECT_TRUE(peer.finish());
}

TEST(Loopback, WritingToAClosedPeerIsAnErrorNotASignal) {
    LoopbackPeer peer([](LoopbackPeer::Session&) -> Status { return {}; });
    auto conn = connect_loopback(peer.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(peer.finish());
    Bytes chunk(64 * 1024, 0x55);
    Status last;
    for (int i = 0; i < 100 && last; ++i) last = conn->write_packet(0x00, chunk, Compression::off());
    ASSERT_FALSE(last);
    EXPECT_FALSE(last.error().message().empty());
}

TEST(Loopback, SilentPeerGivesTheTimeOutText) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SocketTransport silent(fds[0], std::chrono::milliseconds(100));
    std::uint8_t byte;
    auto read = silent.read_some({&byte, 1});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "timed out after 0.1 s");
    EXPECT_TRUE(read.error().is(ErrorKind::TimedOut));
    ::close(fds[1]);
}

TEST(TimedOutText, OneWordingInSeconds) {
    const std::pair<int, const char*> cases[] = {{15000, "timed out after 15 s"},
                                                 {2000, "timed out after 2 s"},
                                                 {1500, "timed out after 1.5 s"},
                                                 {100, "timed out after 0.1 s"},
                                                 {1, "timed out after 0.001 s"}};
    for (const auto& [ms, want] : cases) EXPECT_EQ(timed_out_text(std::chrono::milliseconds(ms)), want);
    EXPECT_EQ(timed_out_text(IO_TIMEOUT), "timed out after 15 s");
}

TEST(ConnectionBudget, FollowsTheOpenFileLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 300) GTEST_SKIP() << "hard open-file limit below 300";
    rlimit lowered = saved;
    lowered.rlim_cur = 300;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(connection_budget(), 236u);
    lowered.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(connection_budget(), 1u);
    raise_open_file_limit();
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A listener on ::1 whose accept queue is full: a connect to it is never answered, as a host
// that drops packets, without any traffic leaving this machine.
class SilentV6Port {
public:
    SilentV6Port() {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin6_port);
        // Fill the queue until a connect stays unanswered.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) {
                full_ = true;
                break;
            }
        }
    }
    ~SilentV6Port() {
        for (int fd : fillers_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    bool ready() const { return full_; }
    SocketAddress address() const { return *numeric_address("::1", port_); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

TEST(Connector, RacesAnAddressThatNeverAnswersAgainstALiveOne) {
    SilentV6Port silent;
    if (!silent.ready()) GTEST_SKIP() << "no ::1 listener with a full queue here";
    auto live = Listener::bind_loopback(0);
    ASSERT_TRUE(live);
    const auto v4 = *numeric_address("127.0.0.1", live->port());
    using std::chrono::milliseconds;

    // IPv6 first, as a resolver orders them: the IPv4 attempt starts after the delay and wins.
    const auto start = std::chrono::steady_clock::now();
    EventLoop loop;
    std::optional<Result<Connector::Connected>> outcome;
    Connector race(loop, {silent.address(), v4}, std::chrono::seconds(5),
                   [&](Result<Connector::Connected> connected) { outcome = std::move(connected); });
    ASSERT_TRUE(loop.run_until([&] { return outcome.has_value(); }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(*outcome) << outcome->error().message();
    const int fd = (*outcome)->fd;
    EXPECT_EQ((*outcome)->address.family(), AF_INET);
    EXPECT_GE(elapsed, Connector::ATTEMPT_DELAY);
    EXPECT_LT(elapsed, milliseconds(3000));
    // The losing attempt is closed and off the loop: nothing is left to wait for.
    EXPECT_FALSE(loop.busy());
    ::close(fd);

    // Alone, the silent address runs into the deadline.
    auto alone = connect_any({silent.address()}, milliseconds(300));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(), "timed out after 0.3 s");
    EXPECT_TRUE(alone.error().is(ErrorKind::TimedOut));
}

TEST(Connector, FailedAttemptStartsTheNextAtOnceAndTheLastErrorIsKept) {
    std::uint16_t closed_port;
    {
        auto gone = Listener::bind_loopback(0);
        ASSERT_TRUE(gone);
        closed_port = gone->port();
    }
    auto live = Listener::bind_loopback(0);
    ASSERT_TRUE(live);
    const auto start = std::chrono::steady_clock::now();
    auto fd = connect_any({*numeric_address("127.0.0.1", closed_port), *numeric_address("127.0.0.1", live->port())},
                          std::chrono::seconds(5));
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, Connector::ATTEMPT_DELAY);
    ::close(*fd);

    auto refused = connect_any({*numeric_address("127.0.0.1", closed_port)}, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Connection refused");
    EXPECT_TRUE(refused.error().is(ErrorKind::Refused));
    auto none = connect_any({}, std::chrono::seconds(5));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "could not resolve to any addresses");
    EXPECT_TRUE(none.error().is(ErrorKind::NotFound));
}

TEST(Connector, FamiliesAlternateStartingWithTheFirst) {
    const auto a6 = *numeric_address("::1", 1);
    const auto b6 = *numeric_address("::1", 2);
    const auto a4 = *numeric_address("127.0.0.1", 3);
    const auto b4 = *numeric_address("127.0.0.1", 4);
    auto ports = [](const std::vector<SocketAddress>& list) {
        std::vector<int> out;
        for (const auto& a : list) {
            out.push_back(a.family() == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(a.get())->sin_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_port));
        }
        return out;
    };
    EXPECT_EQ(ports(interleave_families({a6, b6, a4, b4})), (std::vector<int>{1, 3, 2, 4}));
    EXPECT_EQ(ports(interleave_families({a4, a6, b6})), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(ports(interleave_families({a4, b4})), (std::vector<int>{3, 4}));
}

TEST(Listener, AcceptedConnectionSpeaksTheSameFraming) {
    auto listener = Listener::bind_loopback(0);
    ASSERT_TRUE(listener);
    auto client = connect_loopback(listener->port());
    ASSERT_TRUE(client);
    auto server = listener->accept(std::chrono::seconds(5));
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE(client->enable_encryption(SECRET));
    ASSERT_TRUE(server->enable_encryption(SECRET));
    ASSERT_TRUE(client->write_packet(0x07, FORTY_A, Compression::on(8)));
    auto got = server->read_packet(Compression::on(8));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Packet{0x07, FORTY_A}));
}

}  // namespace
}  // namespace quill::net
