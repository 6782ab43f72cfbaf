#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/rsa.hpp"
#include "protocol/chat.hpp"
#include "protocol/codec.hpp"
#include "protocol/text_component.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "wire/nbt.hpp"

namespace quill::protocol {
namespace {

using platform::json::Value;

template <class T>
T round_trip(const T& packet) {
    auto bytes = play::encode(packet).take();
    auto decoded = decode_body<T>(bytes);
    EXPECT_TRUE(decoded) << decoded.error().chain();
    return decoded ? std::move(*decoded) : T{};
}

TEST(ChatComponents, RenderAsTheGamesClientShowsThem) {
    const auto& en = builtin_translations();
    const struct {
        Value component;
        std::string text;
    } cases[] = {
        {Value("plain"), "plain"},
        {Value{{"text", "a"}, {"extra", Value::array({Value{{"text", "b"}}, Value("c")})}}, "abc"},
        {Value{{"translate", "chat.type.text"}, {"with", Value::array({Value("Steve"), Value("hi")})}}, "<Steve> hi"},
        {Value{{"translate", "death.attack.player"}, {"with", Value::array({Value("Steve"), Value{{"text", "Alex"}}})}},
         "Steve was slain by Alex"},
        // A key not known shows as the key and its arguments.
        {Value{{"translate", "some.plugin.key"}, {"with", Value::array({Value("x"), Value(3)})}},
         "some.plugin.key x 3"},
        // Elements of a mixed NBT list come wrapped under the empty key.
        {Value::array({Value{{"", "one "}}, Value{{"", 2}}}), "one 2"},
        {Value{{"translate", "chat.type.text"}, {"with", Value::array({Value("only one")})}}, "<only one> "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component.dump());
        EXPECT_EQ(render_component(c.component, en), c.text);
        // The same component read back from its network NBT form renders the same.
        wire::PacketBuf buf;
        write_nbt_component(buf, c.component);
        auto bytes = buf.take();
        wire::PacketReader reader(bytes);
        auto read = read_nbt_component(reader);
        ASSERT_TRUE(read) << read.error().chain();
        EXPECT_EQ(render_component(*read, en), c.text);
    }
}

TEST(ChatComponents, HostileComponentsAreBoundedAndNeverReachTheTerminalRaw) {
    // Nesting past the NBT depth limit fails to read.
    wire::PacketBuf deep;
    deep.write_u8(wire::TAG_COMPOUND);
    for (int i = 0; i < 600; ++i) {
        deep.write_u8(wire::TAG_COMPOUND);
        deep.write_u16(5);
        deep.write_bytes({reinterpret_cast<const std::uint8_t*>("extra"), 5});
    }
    auto deep_bytes = deep.take();
    wire::PacketReader deep_reader(deep_bytes);
    auto too_deep = read_nbt_component(deep_reader);
    ASSERT_FALSE(too_deep);
    EXPECT_NE(too_deep.error().chain().find("nbt too deep"), std::string::npos);

    // A list of a thousand 60,000-character strings passes the text budget before it is built.
    wire::PacketBuf huge;
    huge.write_u8(wire::TAG_LIST);
    huge.write_u8(wire::TAG_STRING);
    huge.write_i32(1000);
    const std::string chunk(60000, 'x');
    for (int i = 0; i < 1000; ++i) {
        huge.write_u16(static_cast<std::uint16_t>(chunk.size()));
        huge.write_bytes({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    }
    auto huge_bytes = huge.take();
    wire::PacketReader huge_reader(huge_bytes);
    auto too_large = read_nbt_component(huge_reader);
    ASSERT_FALSE(too_large);
    EXPECT_TRUE(too_large.error().is(ErrorKind::TooLarge));

    // A component that renders to far more than the bound (2^16 arguments) is cut at the bound.
    Value nested("xxxx");
    for (int i = 0; i < 16; ++i) {
        nested = Value{{"translate", "chat.type.text"}, {"with", Value::array({nested, nested})}};
    }
    const std::string rendered = render_component(nested, builtin_translations());
    EXPECT_GE(rendered.size(), MAX_TEXT_CHARS);
    EXPECT_LE(rendered.size(), MAX_TEXT_CHARS * 4);

    // A language file's format may use an argument twice; arguments that render to nothing cost
    // work all the same, and that work is bounded too (2^60 calls otherwise).
    const Translations twice = {{"twice", "%1$s%1$s"}};
    Value empty("");
    for (int i = 0; i < 60; ++i) empty = Value{{"translate", "twice"}, {"with", Value::array({empty})}};
    EXPECT_EQ(render_component(empty, twice), "");

    // Control characters and escape sequences in a line are shown, not performed.
    const auto line = chat_line(play::SystemChat{Value("\x1b[2Jcleared\x07\u202e"), false}, builtin_translations());
    EXPECT_EQ(line.text.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.text.find('\x07'), std::string::npos);
    EXPECT_EQ(line.text.find("\u202e"), std::string::npos);
    EXPECT_NE(line.text.find("cleared"), std::string::npos);
}

TEST(ChatPackets, RoundTripAndDecorateByChatType) {
    ChatTypes types;
    types.set_names({"minecraft:chat", "minecraft:emote_command", "minecraft:msg_command_incoming",
                     "minecraft:msg_command_outgoing", "minecraft:say_command", "minecraft:team_msg_command_incoming",
                     "minecraft:team_msg_command_outgoing"});
    const struct {
        std::int32_t type;
        std::string line;
    } cases[] = {
        {0, "<Steve> hi"},
        {1, "* Steve hi"},
        {2, "Steve whispers to you: hi"},
        {3, "You whisper to Alex: hi"},
        {4, "[Steve] hi"},
        {5, "Team <Steve> hi"},
        {6, "-> Team <Steve> hi"},
        {99, "<Steve> hi"},  // an id past the registry: the plain chat decoration
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        play::PlayerChat chat;
        chat.index = 7;
        chat.signature = wire::Bytes(256, 0xAB);
        chat.message = "hi";
        chat.timestamp_ms = 1'700'000'000'000;
        const bool team = c.type == 5 || c.type == 6;
        chat.chat_type = {c.type, Value{{"text", "Steve"}},
                          c.type == 3 ? std::optional<Value>(Value("Alex"))
                          : team      ? std::optional<Value>(Value("Team"))
                                      : std::nullopt};
        const auto back = round_trip(chat);
        EXPECT_EQ(back.signature, chat.signature);
        EXPECT_EQ(back.index, 7);
        const auto line = chat_line(back, types, builtin_translations());
        EXPECT_EQ(line.text, c.line);
        EXPECT_EQ(line.kind, "player");
        EXPECT_EQ(line.sender, "Steve");
    }
    // Unsigned content, when the server sends it, is what shows.
    play::PlayerChat decorated;
    decorated.message = "raw";
    decorated.unsigned_content = Value{{"text", "shown"}};
    decorated.chat_type = {0, Value("Steve"), std::nullopt};
    EXPECT_EQ(chat_line(round_trip(decorated), types, builtin_translations()).text, "<Steve> shown");

    const auto death = round_trip(
        play::CombatDeath{5, Value{{"translate", "death.attack.fall"}, {"with", Value::array({Value("Steve")})}}});
    EXPECT_EQ(chat_line(death, builtin_translations()).text, "Steve hit the ground too hard");
    EXPECT_EQ(round_trip(play::SetHealth{0, 3, 0}).food, 3);
    EXPECT_EQ(round_trip(play::ChatCommand{"list"}).command, "list");
    EXPECT_EQ(chat_line(round_trip(play::SystemChat{Value("hey"), true}), builtin_translations()).kind, "action_bar");
}

TEST(ChatPackets, APlayerChatWithPreviousMessagesAndAPartialFilterReadsWhole) {
    wire::PacketBuf buf;
    buf.write_uuid({});
    buf.write_varint(3);
    buf.write_bool(false);
    buf.write_string("hello");
    buf.write_i64(1);
    buf.write_i64(2);
    buf.write_varint(2);                   // previous messages
    buf.write_varint(5);                   // by id
    buf.write_varint(0);                   // written out
    buf.write_bytes(wire::Bytes(256, 1));  // its signature
    buf.write_bool(false);                 // no unsigned content
    buf.write_varint(2);                   // partially filtered
    buf.write_varint(1);
    buf.write_i64(0b101);
    buf.write_varint(1);  // chat type id 0
    write_nbt_component(buf, Value("Alex"));
    buf.write_bool(false);
    auto bytes = buf.take();
    auto chat = decode_body<play::PlayerChat>(bytes);
    ASSERT_TRUE(chat) << chat.error().chain();
    EXPECT_EQ(chat->message, "hello");
    EXPECT_EQ(chat->filter_type, 2);
    // A chat type written out in the packet: its decoration is the one shown (the emote's here).
    play::PlayerChat inline_chat = *chat;
    inline_chat.chat_type.inline_decoration = play::ChatDecoration{"chat.type.emote", {"sender", "content"}};
    auto inline_bytes = encode(inline_chat).take();
    auto decoded = decode_body<play::PlayerChat>(inline_bytes);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    ASSERT_TRUE(decoded->chat_type.inline_decoration);
    EXPECT_EQ(decoded->chat_type.inline_decoration->key, "chat.type.emote");
    EXPECT_EQ(chat_line(*decoded, ChatTypes{}, builtin_translations()).text, "* Alex hello");
    // A parameter the game does not have, or a cut decoration, is refused by name.
    auto bad = inline_bytes;
    auto at = std::search(bad.begin(), bad.end(), std::begin("chat.type.emote"), std::end("chat.type.emote") - 1);
    ASSERT_NE(at, bad.end());
    at[15 + 1] = 7;  // the first parameter id, after the key and the count
    auto refused = decode_body<play::PlayerChat>(bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain().find("unknown decoration parameter 7"), std::string::npos)
        << refused.error().chain();
}

}  // namespace
}  // namespace quill::protocol

namespace quill::protocol {
namespace {

// What a message's signature covers, compared with bytes packed independently (Python's
// struct.pack of the same fields): 589 bytes, their first 80 and their SHA-1.
TEST(ChatSigning, TheSignatureInputMatchesAnIndependentFixture) {
    const auto sender = *platform::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
    const auto session = *platform::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    const auto input = chat_signature_input(sender, session, 5, 0x1122334455667788, 1'700'000'000'123,
                                            "h\xC3\xA9llo, world", {wire::Bytes(256, 0xAA), wire::Bytes(256, 0xBB)});
    ASSERT_EQ(input.size(), 589u);
    static constexpr char FIRST_80[] =
        "0000000100112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0000000051122334455667788000000006553"
        "f1000000000d68c3a96c6c6f2c20776f726c6400000002aaaaaa";
    std::string hex;
    for (std::size_t i = 0; i < 80; ++i) hex += fmt::format("{:02x}", input[i]);
    EXPECT_EQ(hex, FIRST_80);
    std::string digest;
    for (auto b : platform::sha1(input)) digest += fmt::format("{:02x}", b);
    EXPECT_EQ(digest, "5db1b345a0cb2d302c97189fed81bd0e1f75745b");
}

// A signature made with a PKCS#8 key as the services issue it verifies with OpenSSL's own tool.
TEST(ChatSigning, SignaturesVerifyWithAnIndependentTool) {
    auto pair = platform::RsaKeyPair::generate(2048);
    ASSERT_TRUE(pair) << pair.error().chain();
    auto private_der = pair->private_key_der();
    ASSERT_TRUE(private_der) << private_der.error().chain();
    const auto input = chat_signature_input({}, {}, 0, 42, 1'700'000'000'000, "hi", {});
    auto signature = platform::rsa_sign_sha256(*private_der, input);
    ASSERT_TRUE(signature) << signature.error().chain();
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(platform::rsa_verify_sha256(pair->public_key_der(), input, *signature).value_or(false));
    auto tampered = input;
    tampered.back() ^= 1;
    EXPECT_FALSE(platform::rsa_verify_sha256(pair->public_key_der(), tampered, *signature).value_or(true));

    test::TempDir dir;
    auto write = [&](const char* name, const wire::Bytes& bytes) {
        return dir.write(name, std::string(bytes.begin(), bytes.end())).string();
    };
    const auto run = test::run_program(
        "/usr/bin/openssl", {"dgst", "-sha256", "-keyform", "DER", "-verify", write("key.der", pair->public_key_der()),
                             "-signature", write("sig.bin", *signature), write("input.bin", input)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Verified OK\n");
}

TEST(ChatSigning, LastSeenReportsTheTrackedSignaturesOldestFirstAndTheOffset) {
    LastSeenTracker tracker;
    auto none = tracker.update();
    EXPECT_EQ(none.offset, 0);
    EXPECT_EQ(none.acknowledged, (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_TRUE(none.signatures.empty());
    for (std::uint8_t i = 0; i < 3; ++i) tracker.add(wire::Bytes(256, i));
    auto three = tracker.update();
    EXPECT_EQ(three.offset, 3);
    // Slots are counted from the oldest; three messages fill the last three of twenty.
    EXPECT_EQ(three.acknowledged, (std::array<std::uint8_t, 3>{0x00, 0x00, 0x0E}));
    ASSERT_EQ(three.signatures.size(), 3u);
    EXPECT_EQ(three.signatures[0][0], 0);
    EXPECT_EQ(three.signatures[2][0], 2);
    for (std::uint8_t i = 3; i < 25; ++i) tracker.add(wire::Bytes(256, i));
    EXPECT_EQ(tracker.take_offset(), 22);
    auto full = tracker.update();
    EXPECT_EQ(full.offset, 0);
    EXPECT_EQ(full.acknowledged, (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0x0F}));
    ASSERT_EQ(full.signatures.size(), 20u);
    EXPECT_EQ(full.signatures.front()[0], 5);  // the 20 newest, oldest first
    EXPECT_EQ(full.signatures.back()[0], 24);
    // The session packet round-trips and refuses an oversized key.
    play::PlayerSession session{{}, 1'700'000'000'000, wire::Bytes(294, 1), wire::Bytes(512, 2)};
    EXPECT_EQ(round_trip(session).public_key, session.public_key);
    session.public_key.resize(600);
    auto bytes = play::encode(session).take();
    EXPECT_FALSE(decode_body<play::PlayerSession>(bytes));
}

}  // namespace
}  // namespace quill::protocol
