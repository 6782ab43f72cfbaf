#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/demo_server.hpp"
#include "support/http_mock.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

namespace fs = std::filesystem;
using platform::json::parse;

constexpr const char* PROFILE_ID = "0123456789abcdef0123456789abcdef";
constexpr const char* JOIN_PATH = "/session/minecraft/join";
// Every token the mocks hand out or the fixtures hold; none may ever be printed.
const std::vector<std::string> SECRETS = {"ms-access",      "ms-refresh",  "xbl-token", "xsts-token", "game-token",
                                          "old-game-token", "old-refresh", "ygg-token", "pw-secret"};

void expect_no_secrets(const RunResult& r) {
    for (const auto& secret : SECRETS) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " on stdout:\n" << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " on stderr:\n" << r.err;
    }
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A home directory and a mock of every service, wired together through the settings.
class Services {
public:
    Services() {
        mock.on("POST", "/consumers/oauth2/v2.0/devicecode",
                MockResponse{.body = R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":)"
                                     R"("https://example.test/link","expires_in":900,"interval":1})"});
        mock.on("POST", "/consumers/oauth2/v2.0/token",
                MockResponse{.body = R"({"access_token":"ms-access","refresh_token":"ms-refresh","expires_in":3600})"});
        mock.on("POST", "/user/authenticate",
                MockResponse{.body = R"({"Token":"xbl-token","DisplayClaims":{"xui":[{"uhs":"u1"}]}})"});
        mock.on("POST", "/xsts/authorize",
                MockResponse{.body = R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"u1"}]}})"});
        mock.on("POST", "/authentication/login_with_xbox",
                MockResponse{.body = R"({"access_token":"game-token","expires_in":86400})"});
        mock.on("GET", "/entitlements/mcstore", MockResponse{.body = R"({"items":[{"name":"game_minecraft"}]})"});
        mock.on("GET", "/minecraft/profile",
                MockResponse{.body = std::string(R"({"id":")") + PROFILE_ID + R"(","name":"Alex"})"});
        mock.on("POST", JOIN_PATH, MockResponse{.status = 204});
    }

    RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = "") const {
        RunOptions options;
        options.env = {{"HOME", home.path().string()}, {"QUILL_MICROSOFT_CLIENT_ID", std::nullopt}};
        for (const char* name : {"QUILL_MICROSOFT_BASE", "QUILL_XBOX_USER_BASE", "QUILL_XSTS_BASE",
                                 "QUILL_SERVICES_BASE", "QUILL_SESSION_BASE"}) {
            options.env[name] = mock.base();
        }
        options.stdin_text = stdin_text;
        return run_quill(args, options);
    }

    fs::path file() const { return home / ".quill" / "accounts.json"; }

    // Stores a Microsoft account whose game token expired at `expires_at`.
    void store_microsoft(long long expires_at) const {
        auto path =
            home.write(".quill/accounts.json",
                       std::string(R"({"accounts":[{"name":"Alex","uuid":")") + PROFILE_ID +
                           R"(","kind":"microsoft","access_token":"old-game-token","expires_at":)" +
                           std::to_string(expires_at) + R"(,"client_id":"app","refresh_token":"old-refresh"}]})");
        ::chmod(path.parent_path().c_str(), 0700);
        ::chmod(path.c_str(), 0600);
    }

    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : mock.requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    TempDir home;
    HttpMock mock;
};

TEST(AccountsCli, AddMicrosoftSignsInStoresAndReportsWithoutTokens) {
    Services services;
    auto r = services.run({"accounts", "add-microsoft", "--client-id", "app"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find("expires in")), "user code: ABCD-EFGH\nopen: https://example.test/link\n");
    auto report = parse(r.out);
    ASSERT_TRUE(report) << r.out;
    EXPECT_EQ((*report)["name"], "Alex");
    EXPECT_EQ((*report)["uuid"], "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ((*report)["kind"], "microsoft");
    EXPECT_TRUE((*report)["expires_at"].is_string());
    expect_no_secrets(r);

    EXPECT_EQ(mode_of(services.file()), 0600u);
    EXPECT_EQ(mode_of(services.file().parent_path()), 0700u);
    auto stored = parse(read_text(services.file()));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["accounts"][0]["access_token"], "game-token");
    EXPECT_EQ((*stored)["accounts"][0]["refresh_token"], "ms-refresh");

    auto list = services.run({"accounts", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(parse(list.out)->at("accounts").at(0), *report);
    expect_no_secrets(list);
}

TEST(AccountsCli, ClientIdComesFromTheSettingOrIsAUsageError) {
    Services services;
    auto missing = services.run({"accounts", "add-microsoft"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("QUILL_MICROSOFT_CLIENT_ID"), std::string::npos) << missing.err;
    EXPECT_TRUE(services.mock.requests().empty());

    RunOptions options;
    options.env = {{"HOME", services.home.path().string()}, {"QUILL_MICROSOFT_CLIENT_ID", "from-env"}};
    for (const char* name : {"QUILL_MICROSOFT_BASE", "QUILL_XBOX_USER_BASE", "QUILL_XSTS_BASE", "QUILL_SERVICES_BASE",
                             "QUILL_SESSION_BASE"}) {
        options.env[name] = services.mock.base();
    }
    auto r = run_quill({"accounts", "add-microsoft"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(services.requests_to("/consumers/oauth2/v2.0/devicecode").at(0).body,
              "client_id=from-env&scope=XboxLive.signin+offline_access");
}

TEST(AccountsCli, FailuresOfTheChainAreErrorsAndStoreNothing) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        MockResponse answer;
        std::string want;
    };
    const Case cases[] = {
        {"declined",
         "POST",
         "/consumers/oauth2/v2.0/token",
         {.status = 400, .body = R"({"error":"authorization_declined"})"},
         "Error: the sign-in was declined\n"},
        {"no game",
         "GET",
         "/entitlements/mcstore",
         {.body = R"({"items":[]})"},
         "Error: this account does not own the game\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Services services;
        services.mock.on(c.method, c.path, c.answer);
        auto r = services.run({"accounts", "add-microsoft", "--client-id", "app"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(c.want)) << r.err;
        EXPECT_FALSE(fs::exists(services.file()));
        expect_no_secrets(r);
    }
}

TEST(AccountsCli, AddYggdrasilPromptsStoresAndRemoves) {
    Services services;
    services.mock.on("POST", "/authenticate",
                     MockResponse{.body = R"({"accessToken":"ygg-token","clientToken":"ct","selectedProfile":)"
                                          R"({"id":"fedcba9876543210fedcba9876543210","name":"Steve"}})"});
    auto r =
        services.run({"accounts", "add-yggdrasil", services.mock.base() + "/", "steve@example.org"}, "pw-secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("password: ")) << r.err;
    auto report = parse(r.out);
    ASSERT_TRUE(report) << r.out;
    EXPECT_EQ((*report)["kind"], "yggdrasil");
    EXPECT_EQ((*report)["service"], services.mock.base() + "/");
    EXPECT_EQ((*report)["expires_at"], nullptr);
    EXPECT_EQ(mode_of(services.file()), 0600u);
    expect_no_secrets(r);

    auto missing = services.run({"accounts", "remove", "Nobody"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: no stored account named \"Nobody\" (see quill accounts list)\n");

    auto removed = services.run({"accounts", "remove", "Steve"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed: Steve\n");
    EXPECT_EQ(parse(read_text(services.file()))->at("accounts").size(), 0u);
    EXPECT_EQ(mode_of(services.file()), 0600u);
}

TEST(AccountsCli, RefreshRenewsTheTokensAndKeepsTheFileOwnerOnly) {
    Services services;
    services.store_microsoft(1000);
    auto r = services.run({"accounts", "refresh", "Alex"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse(r.out)->at("name"), "Alex");
    expect_no_secrets(r);
    auto grant = services.requests_to("/consumers/oauth2/v2.0/token");
    ASSERT_EQ(grant.size(), 1u);
    EXPECT_NE(grant[0].body.find("grant_type=refresh_token&refresh_token=old-refresh"), std::string::npos);
    auto stored = parse(read_text(services.file()))->at("accounts").at(0);
    EXPECT_EQ(stored["access_token"], "game-token");
    EXPECT_EQ(stored["refresh_token"], "ms-refresh");
    EXPECT_GT(stored["expires_at"].get<long long>(), 1000);
    EXPECT_EQ(mode_of(services.file()), 0600u);
}

TEST(AccountsCli, ExposedOrBrokenFilesAreRefused) {
    Services services;
    services.store_microsoft(1000);
    ::chmod(services.file().c_str(), 0644);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"accounts", "list"},
                                                 {"accounts", "remove", "Alex"},
                                                 {"accounts", "refresh", "Alex"},
                                                 {"accounts", "add-microsoft", "--client-id", "app"},
                                                 {"login-play", "127.0.0.1", "--account", "Alex"}}) {
        SCOPED_TRACE(args[1]);
        auto r = services.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + services.file().string() +
                             " can be read or changed by other users (mode 0644); it holds sign-in tokens: run chmod "
                             "600 " +
                             services.file().string() + "\n");
        expect_no_secrets(r);
    }
    EXPECT_TRUE(services.mock.requests().empty());

    services.home.write(".quill/accounts.json", "{\"accounts\": [");
    ::chmod(services.file().c_str(), 0600);
    auto r = services.run({"accounts", "remove", "Alex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a valid account file"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(services.file()), "{\"accounts\": [");
}

TEST(AccountsCli, ErrorsOfABrokenFileQuoteNoToken) {
    Services services;
    services.store_microsoft(1000);
    const std::string whole = read_text(services.file());
    const std::size_t token = whole.find("old-refresh");
    ASSERT_NE(token, std::string::npos);
    const std::string broken[] = {
        whole.substr(0, token + 6),                                     // cut off inside the token
        whole.substr(0, token + 3) + "\x02" + whole.substr(token + 3),  // a control character in it
        whole.substr(0, token + 3) + "\\y" + whole.substr(token + 3),   // a bad escape in it
    };
    for (const auto& text : broken) {
        services.home.write(".quill/accounts.json", text);
        ::chmod(services.file().c_str(), 0600);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"accounts", "list"}, {"accounts", "refresh", "Alex"}}) {
            auto r = services.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("is not a valid account file"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("parse error at line 1, column "), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("old-"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("old-"), std::string::npos) << r.out;
        }
        EXPECT_EQ(read_text(services.file()), text);
    }
}

TEST(LoginPlayAccount, NameAndAccountAreExclusive) {
    Services services;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"login-play", "127.0.0.1", "Steve", "--account", "Alex"},
          {"login-play", "127.0.0.1"},
          {"login-play", "127.0.0.1", "--account", "Alex", "--authserver", "http://127.0.0.1:1"}}) {
        auto r = services.run(args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
}

TEST(LoginPlayAccount, JoinsAtTheEncryptionRequestWithARefreshedToken) {
    Services services;
    services.store_microsoft(1000);  // long expired: refreshed and stored before the login
    DemoServer server({"--encrypt"});
    auto r = services.run({"login-play", "127.0.0.1", "--account", "Alex", "--port", server.port()});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_no_secrets(r);
    auto report = parse(r.out);
    ASSERT_TRUE(report) << r.out;
    const std::string hash = (*report)["server_id_hash"].get<std::string>();
    ASSERT_FALSE(hash.empty());

    auto joins = services.requests_to(JOIN_PATH);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].body, std::string(R"({"accessToken":"game-token","selectedProfile":")") + PROFILE_ID +
                                 R"(","serverId":")" + hash + R"("})");
    // The refresh came first, and the join before the play phase began.
    auto requests = services.mock.requests();
    EXPECT_EQ(requests.front().path, "/consumers/oauth2/v2.0/token");
    EXPECT_EQ(requests.back().path, JOIN_PATH);
    auto notice = r.err.find("已向 " + services.mock.base() + " 发送会话验证（join）\n");
    ASSERT_NE(notice, std::string::npos) << r.err;
    EXPECT_LT(notice, r.err.find("chunk "));
    EXPECT_EQ(parse(read_text(services.file()))->at("accounts").at(0).at("access_token"), "game-token");
    EXPECT_EQ(mode_of(services.file()), 0600u);
}

TEST(LoginPlayAccount, RefusedJoinEndsTheLogin) {
    Services services;
    services.store_microsoft(4'000'000'000);  // still valid: used as stored
    services.mock.on("POST", JOIN_PATH, MockResponse{.status = 403});
    DemoServer server({"--encrypt"});
    auto r = services.run({"login-play", "127.0.0.1", "--account", "Alex", "--port", server.port()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: minecraft session join\n\nCaused by:\n    HTTP status 403 from " + services.mock.base() +
                         JOIN_PATH + "\n");
    auto joins = services.requests_to(JOIN_PATH);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_NE(joins[0].body.find("old-game-token"), std::string::npos);
    EXPECT_TRUE(services.requests_to("/consumers/oauth2/v2.0/token").empty());
}

}  // namespace
}  // namespace quill::test
