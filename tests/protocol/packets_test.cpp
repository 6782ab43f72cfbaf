#include <sys/resource.h>

#include <gtest/gtest.h>

#include "packet_table.hpp"
#include "protocol/configuration_packets.hpp"
#include "protocol/handshake_packets.hpp"
#include "protocol/login_packets.hpp"
#include "protocol/play_packets.hpp"
#include "protocol/text_component.hpp"

namespace quill::protocol {
namespace {

using test::Bytes;
using test::cat;
using test::expect_decode_error;
using test::expect_layout;

TEST(HandshakePackets, IntentionLayout) {
    SCOPED_TRACE("status on 127.0.0.1:25565");
    expect_layout(handshake::Intention{767, "127.0.0.1", 25565, 1},
                  cat({{0xFF, 0x05}, "127.0.0.1", {0x63, 0xDD}, {0x01}}));
    SCOPED_TRACE("login on an IPv6 literal, port 1");
    expect_layout(handshake::Intention{767, "::1", 1, 2}, cat({{0xFF, 0x05}, "::1", {0x00, 0x01}, {0x02}}));
}

TEST(HandshakePackets, IntentionCutShortNamesTheField) {
    const Bytes full = cat({{0xFF, 0x05}, "a", {0x63, 0xDD}, {0x01}});
    const struct {
        std::size_t keep;
        const char* want;
    } cases[] = {{0, "protocol version"}, {1, "protocol version"}, {2, "server address"},
                 {4, "server port"},      {5, "server port"},      {6, "next state"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        expect_decode_error<handshake::Intention>(Bytes(full.begin(), full.begin() + static_cast<long>(c.keep)),
                                                  c.want);
    }
}

const platform::Uuid STEVE_UUID = *platform::Uuid::parse("5627dd98-e6be-3c21-b8a8-e92344183641");
const Bytes STEVE_UUID_BYTES = {0x56, 0x27, 0xDD, 0x98, 0xE6, 0xBE, 0x3C, 0x21,
                                0xB8, 0xA8, 0xE9, 0x23, 0x44, 0x18, 0x36, 0x41};

TEST(LoginPackets, Layouts) {
    expect_layout(login::LoginStart{"Steve", STEVE_UUID}, cat({"Steve", STEVE_UUID_BYTES}));
    expect_layout(login::EncryptionRequest{"", {0x30, 0x82}, {0x01, 0x02, 0x03, 0x04}, true},
                  cat({{0x00}, {0x02, 0x30, 0x82}, {0x04, 0x01, 0x02, 0x03, 0x04}, {0x01}}));
    expect_layout(login::EncryptionResponse{{0xAA, 0xBB}, {0xCC}}, Bytes{0x02, 0xAA, 0xBB, 0x01, 0xCC});
    expect_layout(login::SetCompression{256}, Bytes{0x80, 0x02});
    expect_layout(login::LoginSuccess{STEVE_UUID, "Steve", {{"textures", "e30=", "sig"}}, true},
                  cat({STEVE_UUID_BYTES, "Steve", {0x01}, "textures", "e30=", {0x01}, "sig", {0x01}}));
    expect_layout(login::Disconnect{R"({"text":"bye"})"}, cat({R"({"text":"bye"})"}));
    expect_layout(login::LoginAcknowledged{}, Bytes{});
}

TEST(LoginPackets, OptionalTrailingFieldsKeepTheirDefaults) {
    auto request = decode_body<login::EncryptionRequest>(cat({"id", {0x01, 0x30}, {0x01, 0x09}}));
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->should_authenticate);
    auto success = decode_body<login::LoginSuccess>(cat({STEVE_UUID_BYTES, "Alex"}));
    ASSERT_TRUE(success);
    EXPECT_TRUE(success->properties.empty());
    auto compression = decode_body<login::SetCompression>(Bytes{});
    ASSERT_TRUE(compression);
    EXPECT_EQ(compression->threshold, -1);
    auto disconnect = decode_body<login::Disconnect>(Bytes{});
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->reason, "");
}

TEST(LoginPackets, BrokenFieldsNameThemselves) {
    expect_decode_error<login::EncryptionRequest>(Bytes{}, "server id");
    expect_decode_error<login::EncryptionRequest>(Bytes{0x00}, "pubkey len");
    expect_decode_error<login::EncryptionRequest>(Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "pubkey");
    expect_decode_error<login::EncryptionRequest>(Bytes{0x00, 0x05, 0x30}, "pubkey");
    expect_decode_error<login::EncryptionRequest>(Bytes{0x00, 0x01, 0x30}, "token len");
    expect_decode_error<login::EncryptionRequest>(Bytes{0x00, 0x01, 0x30, 0x02, 0x01}, "token");
    expect_decode_error<login::LoginSuccess>(Bytes(15, 0x11), "login success uuid");
    expect_decode_error<login::LoginSuccess>(Bytes(16, 0x11), "login success name");
    expect_decode_error<login::LoginSuccess>(cat({STEVE_UUID_BYTES, "A", {0x7F}}), "login success properties");
    expect_decode_error<login::LoginSuccess>(cat({STEVE_UUID_BYTES, "A", {0x01}, "name", "value"}),
                                             "login success properties");
    expect_decode_error<login::LoginStart>(Bytes{}, "player name");
    expect_decode_error<login::LoginStart>(cat({"Steve", {0x00}}), "player uuid");
}

TEST(ConfigurationPackets, Layouts) {
    expect_layout(configuration::ClientInformation{},
                  Bytes{0x05, 0x7A, 0x68, 0x5F, 0x43, 0x4E, 0x06, 0x00, 0x01, 0xFF, 0x01, 0x00, 0x01});
    expect_layout(configuration::KnownPacks{}, cat({{0x01}, "minecraft", "core", "1.21"}));
    expect_layout(configuration::SelectKnownPacks{{configuration::CORE_PACK}},
                  cat({{0x01}, "minecraft", "core", "1.21"}));
    expect_layout(configuration::KeepAlive{12345}, Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39});
    expect_layout(configuration::KeepAliveResponse{-1}, Bytes(8, 0xFF));
    expect_layout(configuration::Ping{7}, Bytes{0x00, 0x00, 0x00, 0x07});
    expect_layout(configuration::Pong{7}, Bytes{0x00, 0x00, 0x00, 0x07});
    expect_layout(configuration::RegistryData{"minecraft:dimension_type", {{"minecraft:overworld", false}}},
                  cat({"minecraft:dimension_type", {0x01}, "minecraft:overworld", {0x00}}));
    // {text: "bye"}
    expect_layout(configuration::Disconnect{"bye"},
                  Bytes{0x0A, 0x08, 0x00, 0x04, 't', 'e', 'x', 't', 0x00, 0x03, 'b', 'y', 'e', 0x00});
    expect_layout(configuration::FinishConfiguration{}, Bytes{});
    expect_layout(configuration::AcknowledgeFinishConfiguration{}, Bytes{});
}

TEST(ConfigurationPackets, RegistryEntryDataIsCheckedAndSkipped) {
    // Two entries; the second carries the compound {a: 1b}.
    auto data = decode_body<configuration::RegistryData>(
        cat({"r", {0x02}, "x", {0x00}, "y", {0x01, 0x0A, 0x01, 0x00, 0x01, 'a', 0x01, 0x00}}));
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->entries, (std::vector<configuration::RegistryEntry>{{"x", false}, {"y", false}}));
    expect_decode_error<configuration::RegistryData>(cat({"r", {0x01}, "y", {0x01, 0x0A, 0x01, 0x00}}), "nbt name len");
    expect_decode_error<configuration::RegistryData>(cat({"r", {0x05}, "y"}), "registry entry count");
    expect_decode_error<configuration::RegistryData>(cat({"r", {0x01}, "y"}), "registry entry");
    expect_decode_error<configuration::RegistryData>(Bytes{}, "registry id");
}

TEST(ConfigurationPackets, BrokenFieldsNameThemselves) {
    expect_decode_error<configuration::KeepAlive>(Bytes(7, 0x00), "keep alive id");
    expect_decode_error<configuration::Ping>(Bytes(3, 0x00), "ping id");
    expect_decode_error<configuration::SelectKnownPacks>(Bytes{}, "known pack count");
    expect_decode_error<configuration::SelectKnownPacks>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "known pack count");
    expect_decode_error<configuration::SelectKnownPacks>(cat({{0x01}, "minecraft", "core"}), "known pack");
    const Bytes info = {0x05, 0x7A, 0x68, 0x5F, 0x43, 0x4E, 0x06, 0x00, 0x01, 0xFF, 0x01, 0x00, 0x01};
    const struct {
        std::size_t keep;
        const char* want;
    } cuts[] = {{0, "locale"},     {6, "view distance"}, {7, "chat mode"},       {8, "chat colors"},
                {9, "skin parts"}, {10, "main hand"},    {11, "text filtering"}, {12, "server listings"}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.want);
        expect_decode_error<configuration::ClientInformation>(
            Bytes(info.begin(), info.begin() + static_cast<long>(c.keep)), c.want);
    }
}

TEST(PlayPackets, Layouts) {
    expect_layout(play::ChunkBatchStart{}, Bytes{});
    expect_layout(play::ChunkBatchFinished{300}, Bytes{0xAC, 0x02});
    // 9.5 as an IEEE 754 single, big-endian.
    expect_layout(play::ChunkBatchReceived{9.5f}, Bytes{0x41, 0x18, 0x00, 0x00});
    expect_layout(play::KeepAlive{0x0102030405060708}, Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    expect_layout(play::KeepAliveResponse{0x0102030405060708}, Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    expect_layout(play::Ping{-2}, Bytes{0xFF, 0xFF, 0xFF, 0xFE});
    expect_layout(play::Pong{-2}, Bytes{0xFF, 0xFF, 0xFF, 0xFE});
    expect_layout(play::ConfirmTeleportation{300}, Bytes{0xAC, 0x02});
    // "hi", timestamp 1, salt 2, no signature, no messages seen.
    expect_layout(play::ChatMessage{"hi", 1, 2, std::nullopt, 0, {}},
                  Bytes{0x02, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x00, 0, 0, 0});
    // x 0.5, y 64, z -3.5 as doubles, yaw 90 and pitch 0 as singles, flags 0x10, teleport id 5.
    expect_layout(play::SynchronizePlayerPosition{0.5, 64, -3.5, 90, 0, 0x10, 5},
                  Bytes{0x3F, 0xE0, 0, 0, 0, 0, 0, 0,    0x40, 0x50, 0, 0, 0, 0, 0, 0,    0xC0,
                        0x0C, 0,    0, 0, 0, 0, 0, 0x42, 0xB4, 0,    0, 0, 0, 0, 0, 0x10, 0x05});
    expect_layout(play::Disconnect{"bye"},
                  Bytes{0x0A, 0x08, 0x00, 0x04, 't', 'e', 'x', 't', 0x00, 0x03, 'b', 'y', 'e', 0x00});
}

// The outcome of a read without its value.
template <class T>
Status drop(const Result<T>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

TEST(Packets, DecoderFailureSaysFieldOffsetAndBytesLeft) {
    const Bytes info = {0x05, 0x7A, 0x68, 0x5F, 0x43, 0x4E, 0x06, 0x00, 0x01};
    auto decoded = decode_body<configuration::ClientInformation>(info);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "skin parts");
    ASSERT_NE(decoded.error().cause(), nullptr);
    EXPECT_EQ(decoded.error().cause()->message(), "need 1 byte at offset 9, 0 left");
    EXPECT_TRUE(decoded.error().is(ErrorKind::Truncated));

    // A VarInt that does not end in five bytes is malformed, not short.
    auto batch = decode_body<play::ChunkBatchFinished>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().chain(), "batch size: varint longer than 5 bytes at offset 0");
    EXPECT_TRUE(batch.error().is(ErrorKind::Malformed));
}

// The game's client rejects a packet with bytes after its last field; so does every decoder but
// the login and status answers, which are read leniently.
TEST(Packets, BytesLeftOverFailNamingThePacket) {
    const Bytes bye = {0x0A, 0x08, 0x00, 0x04, 't', 'e', 'x', 't', 0x00, 0x03, 'b', 'y', 'e', 0x00};
    const struct {
        const char* name;
        Status (*decode)(const Bytes&);
        Bytes body;
        const char* want;
    } cases[] = {
        {"9-byte play keep alive", [](const Bytes& b) -> Status { return drop(decode_body<play::KeepAlive>(b)); },
         Bytes(9, 0), "play keep alive packet 0x26: 1 byte left over at offset 8"},
        {"5-byte play ping", [](const Bytes& b) -> Status { return drop(decode_body<play::Ping>(b)); }, Bytes(5, 0),
         "play ping packet 0x35: 1 byte left over at offset 4"},
        {"chunk batch start with a body",
         [](const Bytes& b) -> Status { return drop(decode_body<play::ChunkBatchStart>(b)); }, Bytes{0x01},
         "play chunk batch start packet 0x0d: 1 byte left over at offset 0"},
        {"play disconnect after its component",
         [](const Bytes& b) -> Status { return drop(decode_body<play::Disconnect>(b)); }, cat({bye, {0, 0}}),
         "play disconnect packet 0x1d: 2 bytes left over at offset 14"},
        {"teleport confirmation",
         [](const Bytes& b) -> Status { return drop(decode_body<play::SynchronizePlayerPosition>(b)); }, Bytes(35, 0),
         "play synchronize player position packet 0x40: 1 byte left over at offset 34"},
        {"configuration keep alive",
         [](const Bytes& b) -> Status { return drop(decode_body<configuration::KeepAlive>(b)); }, Bytes(10, 0),
         "configuration keep alive packet 0x04: 2 bytes left over at offset 8"},
        {"registry data", [](const Bytes& b) -> Status { return drop(decode_body<configuration::RegistryData>(b)); },
         cat({"r", {0x00, 0x00}}), "configuration registry data packet 0x07: 1 byte left over at offset 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = c.decode(c.body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.want);
        EXPECT_TRUE(decoded.error().is(ErrorKind::Malformed));
    }
    // Login and status answers keep ignoring what follows their fields.
    EXPECT_TRUE(decode_body<login::EncryptionRequest>(cat({"id", {0x01, 0x30}, {0x01, 0x09}, {0x01, 0x77}})));
    EXPECT_TRUE(decode_body<login::LoginSuccess>(cat({STEVE_UUID_BYTES, "Alex", {0x00, 0x00, 0x77}})));
}

TEST(LoginPackets, DisconnectReasonLongerThanTheProtocolAllowsIsRefused) {
    // 262,144 characters are allowed; one more is not.
    for (std::size_t chars : {MAX_TEXT_CHARS, MAX_TEXT_CHARS + 1}) {
        SCOPED_TRACE(chars);
        PacketBuf buf;
        buf.write_string(std::string(chars, 'a'));
        auto decoded = decode_body<login::Disconnect>(buf.bytes());
        if (chars == MAX_TEXT_CHARS) {
            ASSERT_TRUE(decoded) << decoded.error().chain();
            EXPECT_EQ(decoded->reason.size(), chars);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().chain(),
                      "disconnect reason: 262145 bytes at offset 3, more than 262144 characters");
            EXPECT_TRUE(decoded.error().is(ErrorKind::TooLarge));
        }
    }
    // An 8 MiB JSON reason (as much as a frame holds) fails without being copied.
    const std::string text = "\"" + std::string((8u << 20) - 16, 'x') + "\"";
    PacketBuf huge;
    huge.write_string(text);
    const Bytes body = huge.take();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto decoded = decode_body<login::Disconnect>(body);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(ErrorKind::TooLarge));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 4 * 1024);  // KiB
}

TEST(PlayPackets, BrokenFieldsNameThemselves) {
    expect_decode_error<play::ChunkBatchFinished>(Bytes{0x80}, "batch size");
    expect_decode_error<play::KeepAlive>(Bytes(7, 0), "keep alive id");
    expect_decode_error<play::Ping>(Bytes(3, 0), "ping id");
    expect_decode_error<play::SynchronizePlayerPosition>(Bytes(23, 0), "position");
    expect_decode_error<play::SynchronizePlayerPosition>(Bytes(31, 0), "rotation");
    expect_decode_error<play::SynchronizePlayerPosition>(Bytes(32, 0), "flags");
    expect_decode_error<play::SynchronizePlayerPosition>(Bytes(33, 0), "teleport id");
    expect_decode_error<play::ConfirmTeleportation>(Bytes{}, "teleport id");
    // A signature announced but not sent.
    expect_decode_error<play::ChatMessage>(Bytes{0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0xAA},
                                           "signature");
    expect_decode_error<play::ChunkBatchReceived>(Bytes(3, 0), "chunks per tick");
}

}  // namespace
}  // namespace quill::protocol

namespace quill::protocol {
namespace {

// A bot's position follows teleports as the game's client does: flagged coordinates are relative.
TEST(Teleports, RelativeFlagsAddToWhereThePlayerWas) {
    const std::optional<std::array<double, 3>> at = std::array<double, 3>{10, 64, -5};
    const struct {
        std::optional<std::array<double, 3>> before;
        std::uint8_t flags;
        std::array<double, 3> after;
    } cases[] = {
        {at, 0x00, {1, 2, 3}},
        {at, 0x07, {11, 66, -2}},
        {at, 0x02, {1, 66, 3}},
        {std::nullopt, 0x07, {1, 2, 3}},  // nothing known yet: relative to the origin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(play::position_after(c.before, play::SynchronizePlayerPosition{1, 2, 3, 0, 0, c.flags, 1}), c.after);
    }
}

}  // namespace
}  // namespace quill::protocol
