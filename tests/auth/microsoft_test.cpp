#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/microsoft.hpp"
#include "platform/http.hpp"
#include "support/http_mock.hpp"

namespace quill::auth {
namespace {

using test::HttpMock;
using test::MockResponse;

constexpr const char* DEVICE_PATH = "/consumers/oauth2/v2.0/devicecode";
constexpr const char* DEVICE_ANSWER =
    R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://example.test/link",)"
    R"("expires_in":900,"interval":5,"message":"To sign in, ..."})";

TEST(FormEncoding, KeepsUnreservedAndEncodesTheRest) {
    EXPECT_EQ(platform::http::form_encode({{"client_id", "aZ09-._~"}, {"scope", "XboxLive.signin offline_access"}}),
              "client_id=aZ09-._~&scope=XboxLive.signin+offline_access");
    EXPECT_EQ(platform::http::form_encode({{"a b", "x&y=z/+%\xC3\xA9"}}), "a+b=x%26y%3Dz%2F%2B%25%C3%A9");
    EXPECT_EQ(platform::http::form_encode({}), "");
}

TEST(DeviceCode, PostsFormToTrimmedBase) {
    HttpMock mock;
    mock.on("POST", std::string("/tenant") + DEVICE_PATH, MockResponse{.body = DEVICE_ANSWER});
    ::setenv("QUILL_MICROSOFT_BASE", (mock.base() + "/tenant//").c_str(), 1);
    auto code = request_device_code("my app&id");
    ::unsetenv("QUILL_MICROSOFT_BASE");
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(code->device_code, "dc");
    EXPECT_EQ(code->user_code, "ABCD-EFGH");
    EXPECT_EQ(code->verification_uri, "https://example.test/link");
    EXPECT_EQ(code->expires_in, 900);
    EXPECT_EQ(code->interval, 5);
    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "client_id=my+app%26id&scope=XboxLive.signin+offline_access");
}

TEST(DeviceCode, Failures) {
    struct Case {
        const char* name;
        MockResponse response;
        std::string want;
    };
    const Case cases[] = {
        {"bad request",
         {.status = 400, .body = R"({"error_description":"AADSTS700016"})"},
         "microsoft devicecode\n\nCaused by:\n    HTTP status 400 from {base}/consumers/oauth2/v2.0/devicecode"},
        {"no interval",
         {.body = R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900})"},
         "Failed to read JSON: missing key \"interval\""},
        {"fractional expiry",
         {.body = R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":9.5,"interval":5})"},
         "Failed to read JSON: expires_in: expected an integer, found a fraction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        mock.on("POST", DEVICE_PATH, c.response);
        ::setenv("QUILL_MICROSOFT_BASE", mock.base().c_str(), 1);
        auto code = request_device_code("id");
        ::unsetenv("QUILL_MICROSOFT_BASE");
        ASSERT_FALSE(code);
        std::string want = c.want;
        if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, mock.base());
        EXPECT_EQ(format_error_report(code.error()), want);
    }
}

TEST(ServicesJoin, PostsJoinBodyAndReportsFailure) {
    HttpMock mock;
    mock.on("POST", "/session/join", MockResponse{.status = 204});
    ::setenv("QUILL_SERVICES_BASE", (mock.base() + "/").c_str(), 1);
    auto joined = services_join("token", "0123456789abcdef0123456789abcdef", "hash");
    ASSERT_TRUE(joined) << joined.error().message();
    ASSERT_EQ(mock.requests().size(), 1u);
    EXPECT_EQ(mock.requests()[0].content_type, "application/json");
    EXPECT_EQ(mock.requests()[0].body,
              R"({"accessToken":"token","selectedProfile":"0123456789abcdef0123456789abcdef","serverId":"hash"})");

    mock.on("POST", "/session/join", MockResponse{.status = 403});
    auto failed = services_join("secret-token", "p", "s");
    ::unsetenv("QUILL_SERVICES_BASE");
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_error_report(failed.error()),
              "minecraft session join\n\nCaused by:\n    HTTP status 403 from " + mock.base() + "/session/join");
}

TEST(HttpClient, UrlsInMessagesCarryNoCredentials) {
    EXPECT_EQ(platform::http::redact_url("https://user:pw@host:8/p?q=a@b"), "https://host:8/p?q=a@b");
    EXPECT_EQ(platform::http::redact_url("http://host/a@b"), "http://host/a@b");
    HttpMock mock;
    auto url = "http://user:pw@127.0.0.1:" + std::to_string(mock.port()) + "/missing";
    auto got = platform::http::get(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "HTTP status 404 from " + mock.base() + "/missing");
}

TEST(HttpClient, FollowsRedirectsAndRejectsOtherSchemes) {
    HttpMock mock;
    mock.on("GET", "/old", MockResponse{.status = 302, .headers = {{"Location", "/new"}}});
    mock.on("GET", "/new", MockResponse{.body = "moved"});
    mock.on("GET", "/file", MockResponse{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
    auto got = platform::http::get(mock.base() + "/old");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "moved");
    EXPECT_FALSE(platform::http::get(mock.base() + "/file"));
    EXPECT_FALSE(platform::http::get("file:///etc/passwd"));
}

}  // namespace
}  // namespace quill::auth
