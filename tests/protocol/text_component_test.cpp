#include <sys/resource.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/text_component.hpp"

namespace quill::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TextComponent, JsonFlattensTextThenExtraAndTranslateWithArguments) {
    const struct {
        const char* name;
        const char* json;
        const char* want;
    } cases[] = {
        {"plain string", R"("kicked")", "kicked"},
        {"nested extra in order", R"({"text":"a","extra":[{"text":"b","extra":["c",{"text":"d"}]},"e"]})", "abcde"},
        {"translate with arguments", R"({"translate":"chat.type","with":["Steve",{"text":"hi","extra":["!"]}]})",
         "chat.type Steve hi!"},
        {"translate then extra", R"({"translate":"k","extra":[" x"]})", "k x"},
        {"array is its elements in order", R"(["a",{"text":"b"},3,true])", "ab3true"},
        {"not JSON is shown as it is", "Server closed", "Server closed"},
        {"control characters become escapes", R"({"text":"line1\nline2\u001b[0m\t"})", "line1\\x0aline2\\x1b[0m "},
        {"empty object", "{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flatten_json_text(c.json), c.want);
    }
}

TEST(TextComponent, NbtComponents) {
    const struct {
        const char* name;
        Bytes bytes;
        const char* want;
    } cases[] = {
        {"string root", {0x08, 0x00, 0x03, 'b', 'y', 'e'}, "bye"},
        {"compound with text", {0x0A, 0x08, 0x00, 0x04, 't', 'e', 'x', 't', 0x00, 0x02, 'h', 'i', 0x00}, "hi"},
        {"unknown keys are skipped",
         {0x0A, 0x03, 0x00, 0x01, 'n', 0x00, 0x00, 0x00, 0x05, 0x08,
          0x00, 0x04, 't',  'e',  'x', 't',  0x00, 0x01, 'x',  0x00},
         "x"},
        {"list root of strings", {0x09, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 'a', 0x00, 0x01, 'b'}, "ab"},
        {"translate with an int argument",
         {0x0A, 0x08, 0x00, 0x09, 't', 'r', 'a',  'n',  's',  'l',  'a',  't',  'e',  0x00, 0x01, 'k', 0x09,
          0x00, 0x04, 'w',  'i',  't', 'h', 0x03, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE, 0x00},
         "k -2"},
        {"end tag is empty text", {0x00}, ""},
        {"bytes that are not UTF-8 become escapes", {0x08, 0x00, 0x02, 0xC0, 0x80}, "\\xc0\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::PacketReader reader(c.bytes);
        auto text = read_nbt_text(reader);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.want);
        EXPECT_EQ(reader.left(), 0u);
    }
}

TEST(TextComponent, BrokenNbtFailsWithTheReadersMessage) {
    const struct {
        const char* name;
        Bytes bytes;
        const char* want;
    } cases[] = {
        {"empty", {}, "nbt tag"},
        {"string cut short", {0x08, 0x00, 0x05, 'a'}, "nbt str"},
        {"compound without end", {0x0A, 0x08, 0x00, 0x01, 'x', 0x00, 0x00}, "nbt comp tag"},
        {"list longer than its bytes", {0x09, 0x0A, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, "nbt list len"},
        {"unknown tag", {0x0D}, "unknown NBT tag 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::PacketReader reader(c.bytes);
        auto text = read_nbt_text(reader);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), c.want);
    }
}

// The peak resident size of this process so far, in bytes.
std::size_t peak_rss() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// A list root of strings, each as long as an NBT string can be, `total` bytes of text in all:
// the shape of an 8 MiB kick reason in NBT form.
Bytes nbt_list_of_long_strings(std::size_t total) {
    const std::size_t count = (total + 0xFFFE) / 0xFFFF;
    Bytes bytes;
    bytes.reserve(6 + count * (2 + 0xFFFF));
    bytes.insert(bytes.end(), {0x09, 0x08});
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(count >> shift));
    for (std::size_t i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), {0xFF, 0xFF});
        bytes.insert(bytes.end(), 0xFFFF, 'x');
    }
    return bytes;
}

TEST(TextComponent, NbtLongerThanTheProtocolAllowsFailsBeforeItIsCopied) {
    const Bytes bytes = nbt_list_of_long_strings(8u << 20);
    const std::size_t before = peak_rss();
    wire::PacketReader reader(bytes);
    auto text = read_nbt_text(reader);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is(ErrorKind::TooLarge));
    // The fifth string of 65535 characters is the one over the bound; it starts at offset
    // 6 + 4 * 65537 + 2.
    EXPECT_EQ(text.error().message(), "text component longer than 262144 characters at offset 262156");
    EXPECT_LT(peak_rss() - before, 4u << 20);

    // Exactly at the bound is accepted: four strings of 65535 and one of 4.
    Bytes at_bound = {0x09, 0x08, 0, 0, 0, 5};
    for (int i = 0; i < 4; ++i) {
        at_bound.insert(at_bound.end(), {0xFF, 0xFF});
        at_bound.insert(at_bound.end(), 0xFFFF, 'x');
    }
    at_bound.insert(at_bound.end(), {0x00, 0x04, 'a', 'b', 'c', 'd'});
    wire::PacketReader at(at_bound);
    auto whole = read_nbt_text(at);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->size(), MAX_TEXT_CHARS);
}

TEST(TextComponent, ManyEmptyArgumentsCountAgainstTheBound) {
    // {translate: "k", with: [{}, {}, ...]}: each argument costs its separating space.
    Bytes bytes = {0x0A, 0x08, 0x00, 0x09, 't',  'r',  'a',  'n', 's', 'l', 'a', 't',
                   'e',  0x00, 0x01, 'k',  0x09, 0x00, 0x04, 'w', 'i', 't', 'h', 0x0A};
    const std::uint32_t count = 300000;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(count >> shift));
    bytes.insert(bytes.end(), count, 0x00);
    bytes.push_back(0x00);
    wire::PacketReader reader(bytes);
    auto text = read_nbt_text(reader);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is(ErrorKind::TooLarge));
}

TEST(TextComponent, LinesShowTheFirst1024CharactersAndCountTheRest) {
    EXPECT_EQ(shorten_for_line("short"), "short");
    const std::string at_bound(MAX_LINE_CHARS, 'a');
    EXPECT_EQ(shorten_for_line(at_bound), at_bound);
    // Characters, not bytes: 1,100 two-byte letters keep 1,024 whole.
    std::string letters;
    for (int i = 0; i < 1100; ++i) letters += "\xC3\xA9";
    std::string want;
    for (int i = 0; i < 1024; ++i) want += "\xC3\xA9";
    EXPECT_EQ(shorten_for_line(letters), want + "\u2026 (76 more characters)");
    EXPECT_EQ(shorten_for_line(std::string(9024, 'x')), std::string(1024, 'x') + "\u2026 (8000 more characters)");
}

TEST(TextComponent, DeepNestingIsRefused) {
    // 600 compounds, each holding the next under "extra"... as lists of one compound.
    Bytes bytes = {0x0A};
    for (int i = 0; i < 600; ++i)
        bytes.insert(bytes.end(), {0x09, 0x00, 0x05, 'e', 'x', 't', 'r', 'a', 0x0A, 0x00, 0x00, 0x00, 0x01});
    bytes.resize(bytes.size() + 601, 0x00);
    wire::PacketReader reader(bytes);
    auto text = read_nbt_text(reader);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "nbt too deep");
}

}  // namespace
}  // namespace quill::protocol
