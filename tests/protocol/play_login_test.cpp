#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "protocol/play_packets.hpp"

namespace quill::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes str(std::string_view text) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(text.size()));
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// One field of a login (play) body and the error its absence gives ("" when it has a default).
struct Field {
    const char* name;
    Bytes bytes;
    const char* error_when_missing;
};

// A body from a vanilla-like server, field by field.
std::vector<Field> base_fields() {
    return {
        {"entity id", {0x00, 0x00, 0x00, 0x2A}, "entity id"},
        {"hardcore", {0x00}, ""},
        {"dimension count", {0x02}, "dimension count"},
        // With no bytes left after it, a count of two cannot be met.
        {"dimension 1", str("minecraft:overworld"), "dimension count"},
        {"dimension 2", str("minecraft:the_nether"), "dimension name"},
        {"max players", {0x14}, "max players"},
        {"view distance", {0x0A}, "view distance"},
        {"simulation distance", {0x08}, "simulation distance"},
        {"reduced debug info", {0x01}, ""},
        {"enable respawn screen", {0x00}, ""},
        {"do limited crafting", {0x01}, ""},
        {"dimension type", {0x80, 0x01}, "dimension type"},
        {"dimension name", str("minecraft:the_nether"), "dimension name"},
        {"hashed seed", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "hashed seed"},
        {"game mode", {0xFF}, ""},
        {"previous game mode", {0x01}, ""},
        {"is debug", {0x01}, ""},
        {"is flat", {0x01}, ""},
        {"has death location", {0x00}, ""},
        {"portal cooldown", {0xAC, 0x02}, "portal cooldown"},
        {"enforces secure chat", {0x01}, ""},
    };
}

Bytes join(const std::vector<Field>& fields, std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count && i < fields.size(); ++i) {
        out.insert(out.end(), fields[i].bytes.begin(), fields[i].bytes.end());
    }
    return out;
}

Result<play::Login> decode(const Bytes& body) { return decode_body<play::Login>(body); }

TEST(DecodePlayLogin, ReadsEveryFieldOfAFullBody) {
    auto fields = base_fields();
    Bytes body = join(fields, fields.size());
    auto login = decode(body);
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->entity_id, 42);
    EXPECT_FALSE(login->hardcore);
    EXPECT_EQ(login->dimensions, (std::vector<std::string>{"minecraft:overworld", "minecraft:the_nether"}));
    EXPECT_EQ(login->max_players, 20);
    EXPECT_EQ(login->view_distance, 10);
    EXPECT_EQ(login->simulation_distance, 8);
    EXPECT_TRUE(login->reduced_debug_info);
    EXPECT_FALSE(login->enable_respawn_screen);
    EXPECT_TRUE(login->do_limited_crafting);
    EXPECT_EQ(login->dimension_type, 128);
    EXPECT_EQ(login->dimension_name, "minecraft:the_nether");
    EXPECT_EQ(login->hashed_seed, -2);
    EXPECT_EQ(login->game_mode, 255);
    EXPECT_EQ(login->previous_game_mode, 1);
    EXPECT_TRUE(login->is_debug);
    EXPECT_TRUE(login->is_flat);
    EXPECT_FALSE(login->has_death_location);
    EXPECT_EQ(login->death_dimension, std::nullopt);
    EXPECT_EQ(login->death_location, std::nullopt);
    EXPECT_EQ(login->portal_cooldown, 300);
    EXPECT_TRUE(login->enforces_secure_chat);
}

// Cutting the body just before each field: required fields fail with their own message, the
// others fall back to their defaults until the next required field is missed.
TEST(DecodePlayLogin, BodyCutBeforeEachFieldFailsWithThatFieldsMessage) {
    auto fields = base_fields();
    for (std::size_t cut = 0; cut < fields.size(); ++cut) {
        SCOPED_TRACE(fields[cut].name);
        auto login = decode(join(fields, cut));
        std::string want;
        for (std::size_t i = cut; i < fields.size() && want.empty(); ++i) want = fields[i].error_when_missing;
        if (want.empty()) {
            ASSERT_TRUE(login) << login.error().message();
        } else {
            ASSERT_FALSE(login);
            EXPECT_EQ(login.error().message(), want);
        }
    }
}

TEST(DecodePlayLogin, BytesAfterTheLastFieldAreRefused) {
    auto fields = base_fields();
    Bytes body = join(fields, fields.size());
    const std::size_t end = body.size();
    body.push_back(0x77);
    auto login = decode(body);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message(), fmt::format("play login packet 0x2b: 1 byte left over at offset {}", end));
}

TEST(DecodePlayLogin, BodyEndingAfterPortalCooldownDoesNotEnforceSecureChat) {
    auto fields = base_fields();
    auto login = decode(join(fields, fields.size() - 1));
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->portal_cooldown, 300);
    EXPECT_FALSE(login->enforces_secure_chat);
}

TEST(DecodePlayLogin, PreviousGameModeIsSigned) {
    auto fields = base_fields();
    fields[15].bytes = {0xFF};
    auto login = decode(join(fields, fields.size()));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->previous_game_mode, -1);
    EXPECT_EQ(login->game_mode, 255);
}

TEST(DecodePlayLogin, DeathLocation) {
    auto fields = base_fields();
    fields.pop_back();
    fields.pop_back();
    fields.pop_back();  // has death location, portal cooldown, secure chat
    Bytes prefix = join(fields, fields.size());
    Bytes dimension = str("minecraft:the_end");

    // Present: x 100, y 64, z -200, then the cooldown.
    Bytes with_position = prefix;
    with_position.push_back(0x01);
    with_position.insert(with_position.end(), dimension.begin(), dimension.end());
    for (std::uint8_t b : {0x00, 0x00, 0x19, 0x3F, 0xFF, 0xF3, 0x80, 0x40, 0x07}) with_position.push_back(b);
    auto login = decode(with_position);
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_TRUE(login->has_death_location);
    EXPECT_EQ(login->death_dimension, "minecraft:the_end");
    ASSERT_TRUE(login->death_location);
    EXPECT_EQ(*login->death_location, (wire::Position{100, 64, -200}));
    EXPECT_EQ(login->portal_cooldown, 7);

    // Fewer than 8 bytes after the dimension: no position, those bytes are the cooldown.
    Bytes short_position = prefix;
    short_position.push_back(0x01);
    short_position.insert(short_position.end(), dimension.begin(), dimension.end());
    for (std::uint8_t b : {0x09, 0x01}) short_position.push_back(b);
    login = decode(short_position);
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->death_location, std::nullopt);
    EXPECT_EQ(login->portal_cooldown, 9);
    EXPECT_TRUE(login->enforces_secure_chat);

    // No dimension after the flag.
    Bytes no_dimension = prefix;
    no_dimension.push_back(0x01);
    login = decode(no_dimension);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message(), "death dimension");
}

TEST(DecodePlayLogin, DimensionCountsThatCannotBeMetFailBeforeReserving) {
    struct Case {
        const char* name;
        Bytes count;
    };
    const Case cases[] = {
        {"negative", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {"huge", {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {"more names than bytes", {0x05}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = {0x00, 0x00, 0x00, 0x01, 0x00};
        body.insert(body.end(), c.count.begin(), c.count.end());
        body.insert(body.end(), {0x01, 0x61, 0x00});
        auto login = decode(body);
        ASSERT_FALSE(login);
        EXPECT_EQ(login.error().message(), "dimension count");
    }
}

}  // namespace
}  // namespace quill::protocol
