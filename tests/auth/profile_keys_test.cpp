#include <string>

#include <gtest/gtest.h>

#include "auth/profile_keys.hpp"

namespace quill::auth {
namespace {

TEST(ProfileKeys, TimesAreReadInEveryFormTheServicesUse) {
    const struct {
        const char* text;
        std::int64_t ms;
    } cases[] = {
        {"2023-11-14T22:13:20Z", 1'700'000'000'000},          {"2023-11-14T22:13:20.5Z", 1'700'000'000'500},
        {"2023-11-14T22:13:20.123456Z", 1'700'000'000'123},   {"2023-11-14T23:13:20+01:00", 1'700'000'000'000},
        {"2023-11-14T21:13:20.250-01:00", 1'700'000'000'250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ms = parse_iso8601_ms(c.text);
        ASSERT_TRUE(ms) << ms.error().chain();
        EXPECT_EQ(*ms, c.ms);
    }
    for (const char* bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20",
                            "2023-11-14T22:13:20Zjunk", "2023-11-14T22:13:20+0100"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_iso8601_ms(bad));
    }
}

TEST(ProfileKeys, TheServicesAnswerIsReadWhateverItsPemLabelsSay) {
    // The labels say PKCS#1 while the bodies are PKCS#8 and X.509, as the services send them.
    const std::string answer =
        R"({"keyPair":{"privateKey":"-----BEGIN RSA PRIVATE KEY-----\nAQID\nBA==\n-----END RSA PRIVATE KEY-----\n",)"
        R"("publicKey":"-----BEGIN RSA PUBLIC KEY-----\nBQYH\n-----END RSA PUBLIC KEY-----\n"},)"
        R"("publicKeySignature":"AAAA","publicKeySignatureV2":"CAkK","expiresAt":"2023-11-14T22:13:20.000000Z",)"
        R"("refreshedAfter":"2023-11-14T14:13:20.000000Z"})";
    auto keys = parse_profile_keys(answer);
    ASSERT_TRUE(keys) << keys.error().chain();
    EXPECT_EQ(keys->private_key, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(keys->public_key, (std::vector<std::uint8_t>{5, 6, 7}));
    EXPECT_EQ(keys->key_signature, (std::vector<std::uint8_t>{8, 9, 10}));
    EXPECT_EQ(keys->expires_at_ms, 1'700'000'000'000);

    auto no_pem = parse_profile_keys(
        R"({"keyPair":{"privateKey":"AQID","publicKey":"x"},"publicKeySignatureV2":"","expiresAt":"x"})");
    ASSERT_FALSE(no_pem);
    EXPECT_NE(no_pem.error().chain().find("keyPair.privateKey: not a PEM block"), std::string::npos)
        << no_pem.error().chain();
}

}  // namespace
}  // namespace quill::auth
