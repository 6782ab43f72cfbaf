#include <gtest/gtest.h>

#include "auth/account.hpp"

namespace quill::auth {
namespace {

TEST(OfflineUuid, KnownNames) {
    struct Case {
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"abc", "3d5cec06-bd15-31fa-982f-5dac8c06f1c7"},
        {"", "fc5bc365-aedf-30a8-8b89-04e462e29bde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offline_uuid(c.name).to_string(), c.want);
    }
    EXPECT_NE(offline_uuid("abc"), offline_uuid("ABC"));
    // Non-ASCII names hash their UTF-8 bytes and still carry version 3 and the RFC 4122 variant.
    auto text = offline_uuid("Jöns").to_string();
    EXPECT_EQ(text[14], '3');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

TEST(AccountReport, KindForms) {
    Account ygg{"steve", offline_uuid("steve"), "tok", ThirdParty{"https://a/", "ct"}};
    EXPECT_EQ(account_report(ygg),
              "{\n  \"name\": \"steve\",\n  \"uuid\": \"" + offline_uuid("steve").to_string() +
                  "\",\n  \"access_token\": \"tok\",\n  \"kind\": {\n    \"ThirdParty\": {\n"
                  "      \"authserver\": \"https://a/\",\n      \"client_token\": \"ct\"\n    }\n  }\n}");
    Account ms{"x", offline_uuid("x"), "", Microsoft{"cid"}};
    EXPECT_NE(account_report(ms).find("\"Microsoft\": {\n      \"client_id\": \"cid\"\n    }"), std::string::npos);
}

}  // namespace
}  // namespace quill::auth
