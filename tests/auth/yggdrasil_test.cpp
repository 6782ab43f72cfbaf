#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/yggdrasil.hpp"
#include "support/http_mock.hpp"

namespace quill::auth {
namespace {

using test::HttpMock;
using test::MockResponse;

std::string auth_response(const std::string& profile_json, const std::string& client_token = "server-ct") {
    return R"({"accessToken":"at-1","clientToken":")" + client_token + R"(","user":{"id":"u"},)" +
           R"("availableProfiles":[],"selectedProfile":)" + profile_json + "}";
}

TEST(YggdrasilAuthenticate, SendsSortedCompactBodyToTrimmedBase) {
    HttpMock mock;
    mock.on("POST", "/api/yggdrasil/authenticate", MockResponse{.body = auth_response("null")});
    for (const char* suffix : {"", "/", "///"}) {
        SCOPED_TRACE(suffix);
        auto auth = yggdrasil_authenticate(mock.base() + "/api/yggdrasil" + suffix, "Steve", "p \"w\"", "ct-123");
        ASSERT_TRUE(auth) << auth.error().message();
        EXPECT_EQ(auth->access_token, "at-1");
        EXPECT_FALSE(auth->selected_profile);
    }
    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, "/api/yggdrasil/authenticate");
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, R"({"agent":{"name":"Minecraft","version":1},"clientToken":"ct-123","password":"p \"w\"",)"
                          R"("requestUser":true,"username":"Steve"})");
    }
}

TEST(YggdrasilLogin, BuildsAccountFromResponse) {
    struct Case {
        const char* name;
        std::string profile;
        std::string want_uuid;
    };
    const Case cases[] = {
        {"plain hex id", R"({"id":"0123456789abcdef0123456789abcdef","name":"Alex"})",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"hyphenated id", R"({"id":"01234567-89AB-cdef-0123-456789abcdef","name":"Alex"})",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"id that is no uuid falls back to the offline uuid", R"({"id":"Alex","name":"Alex"})",
         offline_uuid("Alex").to_string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        mock.on("POST", "/authenticate", MockResponse{.body = auth_response(c.profile)});
        std::string base = mock.base() + "//";
        auto account = yggdrasil_login(base, "alex@example.org", "pw", "sent-ct");
        ASSERT_TRUE(account) << account.error().message();
        EXPECT_EQ(account->name, "Alex");
        EXPECT_EQ(account->uuid.to_string(), c.want_uuid);
        EXPECT_EQ(account->access_token, "at-1");
        // The base as typed, and the client token the server answered with.
        EXPECT_EQ(account->kind, AuthKind(ThirdParty{base, "server-ct"}));
    }
}

struct FailureCase {
    const char* name;
    MockResponse response;
    std::string want_message;
    std::string want_cause;  // empty: no cause expected
};

TEST(YggdrasilLogin, Failures) {
    const FailureCase cases[] = {
        {"forbidden",
         {.status = 403, .body = R"({"errorMessage":"secret detail"})"},
         "yggdrasil authenticate",
         "HTTP status 403 from {base}/authenticate"},
        {"not json", {.body = "<html>"}, "", ""},
        {"missing client token",
         {.body = R"({"accessToken":"a","selectedProfile":null})"},
         "Failed to read JSON: missing key \"clientToken\"",
         ""},
        {"wrong type",
         {.body = R"({"accessToken":1,"clientToken":"c"})"},
         "Failed to read JSON: accessToken: expected a string, found an integer",
         ""},
        {"profile without id",
         {.body = auth_response(R"({"name":"x"})")},
         "Failed to read JSON: missing key \"selectedProfile.id\"",
         ""},
        {"no selected profile",
         {.body = R"({"accessToken":"a","clientToken":"c"})"},
         "no selected profile in yggdrasil response",
         ""},
        {"null selected profile", {.body = auth_response("null")}, "no selected profile in yggdrasil response", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        mock.on("POST", "/authenticate", c.response);
        auto account = yggdrasil_login(mock.base(), "u", "hunter2", "ct");
        ASSERT_FALSE(account);
        const Error& e = account.error();
        if (c.want_message.empty()) {
            EXPECT_TRUE(e.message().starts_with("Failed to read JSON: ")) << e.message();
        } else {
            EXPECT_EQ(e.message(), c.want_message);
        }
        if (c.want_cause.empty()) {
            EXPECT_EQ(e.cause(), nullptr);
        } else {
            ASSERT_NE(e.cause(), nullptr);
            std::string want = c.want_cause;
            want.replace(want.find("{base}"), 6, mock.base());
            EXPECT_EQ(e.cause()->message(), want);
        }
        EXPECT_EQ(format_error_report(e).find("hunter2"), std::string::npos);
    }
}

TEST(YggdrasilJoin, SendsBodyInMemberOrderAndDiscardsAnswer) {
    HttpMock mock;
    mock.on("POST", "/sessionserver/session/minecraft/join", MockResponse{.status = 204});
    ASSERT_TRUE(yggdrasil_join(mock.base() + "/", "tok", "01234567-89ab-cdef-0123-456789abcdef", "-1a2b"));
    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].body,
              R"({"accessToken":"tok","selectedProfile":"01234567-89ab-cdef-0123-456789abcdef","serverId":"-1a2b"})");

    mock.on("POST", "/sessionserver/session/minecraft/join", MockResponse{.status = 500, .body = "boom"});
    auto failed = yggdrasil_join(mock.base(), "secret-token", "p", "s");
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_error_report(failed.error()), "yggdrasil join\n\nCaused by:\n    HTTP status 500 from " +
                                                       mock.base() + "/sessionserver/session/minecraft/join");
}

TEST(Yggdrasil, BaseOfOnlySlashesIsNoUrl) {
    auto auth = yggdrasil_authenticate("///", "u", "p", "c");
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().message(), "yggdrasil authenticate");
    ASSERT_NE(auth.error().cause(), nullptr);
    auto join = yggdrasil_join("/", "t", "p", "s");
    ASSERT_FALSE(join);
    EXPECT_EQ(join.error().message(), "yggdrasil join");
    EXPECT_EQ(yggdrasil_url("//", "authenticate"), "/authenticate");
}

TEST(Yggdrasil, NoConnectionIsAuthenticateError) {
    int port = 0;
    {
        HttpMock closed;  // a port that was just free and is closed again
        port = closed.port();
    }
    auto auth = yggdrasil_authenticate("http://127.0.0.1:" + std::to_string(port), "u", "p", "c");
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().message(), "yggdrasil authenticate");
    ASSERT_NE(auth.error().cause(), nullptr);
}

TEST(PromptPassword, TrimsUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"  pass word \r", "pass word"},
        {"\t\xC2\xA0pw\xE3\x80\x80\n", "pw"},                            // no-break space, ideographic space
        {"\xE2\x80\x83", ""},                                            // em space only
        {"p\xC3\xA4", "p\xC3\xA4"},                                      // a trailing letter is kept
        {"\xC0\xA0pw", "\xC0\xA0pw"},                                    // an overlong space is not white space
        {" \xED\xA0\x80pw\xED\xBF\xBF ", "\xED\xA0\x80pw\xED\xBF\xBF"},  // encoded surrogates are not characters
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_unicode_space(c.in), c.want);
    }
}

TEST(ClientToken, FreshLowerHexEveryTime) {
    auto a = new_client_token();
    auto b = new_client_token();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a[12], '4');
}

}  // namespace
}  // namespace quill::auth
