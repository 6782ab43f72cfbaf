#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/skin.hpp"
#include "platform/base64.hpp"
#include "support/http_mock.hpp"

namespace quill::auth {
namespace {

using test::HttpMock;
using test::MockResponse;

std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += ALPHABET[(v >> s) & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(Base64, StrictCanonicalDecoding) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> want;
        const char* error = "";
    };
    const Case cases[] = {
        {"empty", "", std::string()},
        {"full group", "TWFu", std::string("Man")},
        {"two pad", "TQ==", std::string("M")},
        {"one pad", "TWE=", std::string("Ma")},
        {"every alphabet end", "+/+/", std::string("\xFB\xFF\xBF", 3)},
        {"padding removed", "TQ", std::nullopt, "invalid base64 length 2"},
        {"non-zero trailing bits", "TR==", std::nullopt, "invalid base64 trailing bits"},
        {"non-zero trailing bits one pad", "TWF=", std::nullopt, "invalid base64 trailing bits"},
        {"white space", "TW Fu", std::nullopt, "invalid base64 length 5"},
        {"line break in group", "TW\nu", std::nullopt, "invalid base64 character at offset 2"},
        {"padding inside", "TQ==TWFu", std::nullopt, "invalid base64 character at offset 2"},
        {"three pads", "T===", std::nullopt, "invalid base64 character at offset 1"},
        {"url alphabet", "-_-_", std::nullopt, "invalid base64 character at offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = platform::base64_decode(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(DecodeTextures, ReducesDocumentToThreeFields) {
    struct Case {
        const char* name;
        std::string document;
        std::optional<std::string> skin, cape;
        std::string model;
    };
    const Case cases[] = {
        {"skin without metadata", R"({"timestamp":1,"textures":{"SKIN":{"url":"http://t/s"}}})", "http://t/s",
         std::nullopt, "default"},
        {"slim with cape",
         R"({"textures":{"SKIN":{"url":"http://t/s","metadata":{"model":"slim"}},"CAPE":{"url":"http://t/c"}}})",
         "http://t/s", "http://t/c", "slim"},
        {"capitalised model", R"({"textures":{"SKIN":{"url":"u","metadata":{"model":"Slim"}}}})", "u", std::nullopt,
         "default"},
        {"empty textures", R"({"textures":{}})", std::nullopt, std::nullopt, "default"},
        {"url of wrong type", R"({"textures":{"SKIN":{"url":5},"CAPE":"x"}})", std::nullopt, std::nullopt, "default"},
        {"lower-case key is another kind", R"({"textures":{"skin":{"url":"u"}}})", std::nullopt, std::nullopt,
         "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto skin = decode_textures(base64(c.document));
        ASSERT_TRUE(skin) << format_error_report(skin.error());
        EXPECT_EQ(skin->skin_url, c.skin);
        EXPECT_EQ(skin->cape_url, c.cape);
        EXPECT_EQ(skin->model, c.model);
    }
}

TEST(DecodeTextures, Failures) {
    std::string good = base64(R"({"textures":{} })");  // 16 bytes: one padding character
    struct Case {
        const char* name;
        std::string value;
        std::string message;
        bool has_cause;
    };
    const Case cases[] = {
        {"padding removed", good.substr(0, good.find('=')), "base64 decode textures", true},
        {"not json", base64("not json"), "textures json", true},
        {"array document", base64("[]"), "textures object", false},
        {"no textures member", base64(R"({"profileName":"x"})"), "textures object", false},
        {"textures not an object", base64(R"({"textures":[]})"), "textures object", false},
    };
    ASSERT_NE(good.find('='), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto skin = decode_textures(c.value);
        ASSERT_FALSE(skin);
        EXPECT_EQ(skin.error().message(), c.message);
        EXPECT_EQ(skin.error().cause() != nullptr, c.has_cause);
    }
}

TEST(FetchSkin, RequestsSimpleUuidAndUsesFirstTexturesProperty) {
    HttpMock mock;
    const std::string path = "/session/minecraft/profile/0123456789abcdef0123456789abcdef";
    std::string profile = R"({"id":"0123456789abcdef0123456789abcdef","name":"Alex","properties":[)"
                          R"({"name":"Textures","value":"!!"},)"
                          R"({"name":"textures","value":")" +
                          base64(R"({"textures":{"CAPE":{"url":"http://t/c"}}})") +
                          R"(","signature":"sig"},{"name":"textures","value":"!!"}]})";
    mock.on("GET", path, MockResponse{.body = profile});
    ::setenv("QUILL_SESSION_BASE", (mock.base() + "/").c_str(), 1);
    for (const char* typed : {"01234567-89AB-CDEF-0123-456789ABCDEF", "0123456789abcdef0123456789abcdef"}) {
        SCOPED_TRACE(typed);
        auto skin = fetch_skin(*platform::Uuid::parse(typed));
        ASSERT_TRUE(skin) << format_error_report(skin.error());
        EXPECT_EQ(skin->skin_url, std::nullopt);
        EXPECT_EQ(skin->cape_url, "http://t/c");
        EXPECT_EQ(skin->model, "default");
    }
    ::unsetenv("QUILL_SESSION_BASE");
    for (const auto& r : mock.requests()) EXPECT_EQ(r.path, path);
}

TEST(FetchSkin, Failures) {
    auto uuid = *platform::Uuid::parse("0123456789abcdef0123456789abcdef");
    const std::string path = "/session/minecraft/profile/0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        MockResponse response;
        std::string want;
    };
    const Case cases[] = {
        {"not found", {.status = 404}, "GET {url}\n\nCaused by:\n    HTTP status 404 from {url}"},
        {"missing name", {.body = R"({"id":"x"})"}, "Failed to read JSON: missing key \"name\""},
        {"property without value",
         {.body = R"({"id":"x","name":"n","properties":[{"name":"textures"}]})"},
         "Failed to read JSON: missing key \"properties[0].value\""},
        {"no properties", {.body = R"({"id":"x","name":"n"})"}, "no textures property"},
        {"only other properties",
         {.body = R"({"id":"x","name":"n","properties":[{"name":"Textures","value":""}]})"},
         "no textures property"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        mock.on("GET", path, c.response);
        ::setenv("QUILL_SESSION_BASE", mock.base().c_str(), 1);
        auto skin = fetch_skin(uuid);
        ::unsetenv("QUILL_SESSION_BASE");
        ASSERT_FALSE(skin);
        std::string want = c.want;
        for (auto at = want.find("{url}"); at != std::string::npos; at = want.find("{url}")) {
            want.replace(at, 5, mock.base() + path);
        }
        EXPECT_EQ(format_error_report(skin.error()), want);
    }
}

}  // namespace
}  // namespace quill::auth
