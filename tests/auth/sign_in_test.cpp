#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/account_store.hpp"
#include "auth/join_policy.hpp"
#include "auth/microsoft.hpp"
#include "auth/sign_in.hpp"
#include "auth/xbox.hpp"
#include "platform/json.hpp"
#include "support/http_mock.hpp"
#include "support/temp_dir.hpp"

namespace quill::auth {
namespace {

using test::HttpMock;
using test::MockResponse;
using test::RecordedRequest;

constexpr const char* TOKEN_PATH = "/consumers/oauth2/v2.0/token";
constexpr const char* PROFILE_ID = "0123456789abcdef0123456789abcdef";

// Points every service setting at the mock for the life of the object.
class MockedServices {
public:
    MockedServices() {
        for (const char* name : NAMES) ::setenv(name, mock.base().c_str(), 1);
        serve_happy_chain();
    }
    ~MockedServices() {
        for (const char* name : NAMES) ::unsetenv(name);
    }
    MockedServices(const MockedServices&) = delete;
    MockedServices& operator=(const MockedServices&) = delete;

    // Answers in turn, the last one for every later request.
    void sequence(const std::string& method, const std::string& path, std::vector<MockResponse> answers) {
        auto queue = std::make_shared<std::deque<MockResponse>>(answers.begin(), answers.end());
        auto lock = std::make_shared<std::mutex>();
        mock.on(method, path, [queue, lock](const RecordedRequest&) {
            std::lock_guard guard(*lock);
            MockResponse next = queue->front();
            if (queue->size() > 1) queue->pop_front();
            return next;
        });
    }

    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : mock.requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    HttpMock mock;

private:
    static constexpr const char* NAMES[] = {"QUILL_MICROSOFT_BASE", "QUILL_XBOX_USER_BASE", "QUILL_XSTS_BASE",
                                            "QUILL_SERVICES_BASE", "QUILL_SESSION_BASE"};

    void serve_happy_chain() {
        mock.on("POST", TOKEN_PATH,
                MockResponse{.body = R"({"token_type":"Bearer","access_token":"ms-at","refresh_token":"ms-rt",)"
                                     R"("expires_in":3600,"scope":"XboxLive.signin offline_access"})"});
        mock.on("POST", "/user/authenticate",
                MockResponse{.body = R"({"Token":"xbl-token","DisplayClaims":{"xui":[{"uhs":"uhs1"}]}})"});
        mock.on("POST", "/xsts/authorize",
                MockResponse{.body = R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"uhs1"}]}})"});
        mock.on("POST", "/authentication/login_with_xbox",
                MockResponse{.body = R"({"username":"u","roles":[],"access_token":"game-at","token_type":"Bearer",)"
                                     R"("expires_in":86400})"});
        mock.on("GET", "/entitlements/mcstore",
                MockResponse{.body = R"({"items":[{"name":"product_minecraft","signature":"s"},)"
                                     R"({"name":"game_minecraft","signature":"s"}],"signature":"s","keyId":"1"})"});
        mock.on("GET", "/minecraft/profile",
                MockResponse{.body = std::string(R"({"id":")") + PROFILE_ID + R"(","name":"Alex","skins":[]})"});
    }
};

// Records the waits instead of sleeping.
class FakeClock final : public PollClock {
public:
    std::chrono::steady_clock::time_point now() override { return now_; }
    void sleep_for(std::chrono::seconds duration) override {
        waits.push_back(duration.count());
        now_ += duration;
    }
    std::vector<std::int64_t> waits;

private:
    std::chrono::steady_clock::time_point now_{};
};

MockResponse oauth_error(const char* code) {
    return {.status = 400, .body = std::string(R"({"error":")") + code + R"(","error_description":"AADSTS70016"})"};
}

DeviceCode device_code(std::int64_t expires_in = 900, std::int64_t interval = 5) {
    return {"the-device-code", "ABCD-EFGH", "https://example.test/link", expires_in, interval};
}

const MockResponse TOKEN_OK{.body = R"({"access_token":"ms-at","refresh_token":"ms-rt","expires_in":3600})"};

TEST(DevicePoll, WaitsTheIntervalWhilePendingAndSlowsDownWhenAsked) {
    struct Case {
        const char* name;
        std::vector<MockResponse> answers;
        std::vector<std::int64_t> waits;
    };
    const Case cases[] = {
        {"pending twice",
         {oauth_error("authorization_pending"), oauth_error("authorization_pending"), TOKEN_OK},
         {5, 5, 5}},
        {"slow down adds five seconds for good",
         {oauth_error("slow_down"), oauth_error("authorization_pending"), TOKEN_OK},
         {5, 10, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockedServices services;
        services.sequence("POST", TOKEN_PATH, c.answers);
        FakeClock clock;
        std::vector<std::int64_t> reported;
        auto token = poll_device_token("app id", device_code(), clock,
                                       [&](std::chrono::seconds left) { reported.push_back(left.count()); });
        ASSERT_TRUE(token) << format_error_report(token.error());
        EXPECT_EQ(token->access_token, "ms-at");
        EXPECT_EQ(token->refresh_token, "ms-rt");
        EXPECT_EQ(clock.waits, c.waits);
        EXPECT_EQ(reported.front(), 900);
        auto polls = services.requests_to(TOKEN_PATH);
        ASSERT_EQ(polls.size(), c.answers.size());
        EXPECT_EQ(polls[0].body,
                  "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=app+id"
                  "&device_code=the-device-code");
    }
}

TEST(DevicePoll, EndsOnRefusalsExpiryAndUnknownErrors) {
    const std::string expired = "the code expired before the sign-in was finished: start again";
    struct Case {
        const char* name;
        std::vector<MockResponse> answers;
        std::string want;
        std::size_t polls;
    };
    const Case cases[] = {
        {"declined (Microsoft)", {oauth_error("authorization_declined")}, "the sign-in was declined", 1},
        {"denied (RFC 8628)",
         {oauth_error("authorization_pending"), oauth_error("access_denied")},
         "the sign-in was declined",
         2},
        {"expired token", {oauth_error("expired_token")}, expired, 1},
        // 12 s of life at 5 s: polls at 5 and 10, then the deadline passes during the wait.
        {"deadline", {oauth_error("authorization_pending")}, expired, 2},
        {"other error code is not retried",
         {oauth_error("invalid_client")},
         "microsoft token\n\nCaused by:\n    invalid_client",
         1},
        {"refusal without a readable code",
         {MockResponse{.status = 500, .body = "<html>"}},
         "microsoft token\n\nCaused by:\n    HTTP status 500 from {base}/consumers/oauth2/v2.0/token",
         1},
        {"success body without refresh token",
         {MockResponse{.body = R"({"access_token":"a","expires_in":1})"}},
         "microsoft token\n\nCaused by:\n    Failed to read JSON: missing key \"refresh_token\"",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockedServices services;
        services.sequence("POST", TOKEN_PATH, c.answers);
        FakeClock clock;
        auto token = poll_device_token("id", device_code(12, 5), clock);
        ASSERT_FALSE(token);
        std::string want = c.want;
        if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, services.mock.base());
        EXPECT_EQ(format_error_report(token.error()), want);
        EXPECT_EQ(services.requests_to(TOKEN_PATH).size(), c.polls);
    }
}

TEST(MicrosoftChain, SignsInFromDeviceCodeToProfile) {
    MockedServices services;
    FakeClock clock;
    auto account = microsoft_sign_in("app", device_code(), clock, {}, 1'000'000);
    ASSERT_TRUE(account) << format_error_report(account.error());
    EXPECT_EQ(account->name, "Alex");
    EXPECT_EQ(account->uuid.to_simple(), PROFILE_ID);
    EXPECT_EQ(account->kind, StoredKind::Microsoft);
    EXPECT_EQ(account->access_token, "game-at");
    EXPECT_EQ(account->expires_at, 1'000'000 + 86400);
    EXPECT_EQ(account->client_id, "app");
    EXPECT_EQ(account->refresh_token, "ms-rt");

    auto body = [&](const char* path) {
        auto requests = services.requests_to(path);
        EXPECT_EQ(requests.size(), 1u) << path;
        return requests.empty() ? platform::json::Value() : *platform::json::parse(requests[0].body);
    };
    auto user = body("/user/authenticate");
    EXPECT_EQ(user["Properties"]["RpsTicket"], "d=ms-at");
    EXPECT_EQ(user["Properties"]["AuthMethod"], "RPS");
    EXPECT_EQ(user["RelyingParty"], "http://auth.xboxlive.com");
    auto xsts = body("/xsts/authorize");
    EXPECT_EQ(xsts["Properties"]["UserTokens"], platform::json::Value::array({"xbl-token"}));
    EXPECT_EQ(xsts["Properties"]["SandboxId"], "RETAIL");
    EXPECT_EQ(xsts["RelyingParty"], "rp://api.minecraftservices.com/");
    EXPECT_EQ(body("/authentication/login_with_xbox")["identityToken"], "XBL3.0 x=uhs1;xsts-token");
    for (const char* path : {"/entitlements/mcstore", "/minecraft/profile"}) {
        auto requests = services.requests_to(path);
        ASSERT_EQ(requests.size(), 1u) << path;
        EXPECT_EQ(requests[0].authorization, "Bearer game-at") << path;
    }
}

TEST(MicrosoftChain, EachRefusalIsAPlainMessage) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        MockResponse answer;
        std::string want;
    };
    auto xerr = [](const char* code) {
        return MockResponse{
            .status = 401,
            .body = std::string(R"({"Identity":"0","XErr":)") + code + R"(,"Message":"","Redirect":"r"})"};
    };
    const Case cases[] = {
        {"no xbox account", "POST", "/xsts/authorize", xerr("2148916233"),
         "this Microsoft account has no Xbox account yet: sign in to Xbox once to create one, then try again"},
        {"country", "POST", "/xsts/authorize", xerr("2148916235"),
         "Xbox Live is not available in this account's country or region"},
        {"child", "POST", "/xsts/authorize", xerr("2148916238"),
         "this is a child account: an adult must add it to a Microsoft family before it can play"},
        {"other XErr", "POST", "/xsts/authorize", xerr("2148916227"),
         "xbox live authorization\n\nCaused by:\n    XErr 2148916227"},
        {"user hash differs",
         "POST",
         "/xsts/authorize",
         {.body = R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"someone-else"}]}})"},
         "xbox live authorization: the XSTS token is for another user than the user token"},
        {"no user claims",
         "POST",
         "/user/authenticate",
         {.body = R"({"Token":"t","DisplayClaims":{"xui":[]}})"},
         "xbox live user token\n\nCaused by:\n    Failed to read JSON: DisplayClaims.xui: no user claims"},
        {"application not permitted",
         "POST",
         "/authentication/login_with_xbox",
         {.status = 403},
         "the game services do not permit this application id: a new application id must be approved for them "
         "before it can sign in (see the README)"},
        {"no game",
         "GET",
         "/entitlements/mcstore",
         {.body = R"({"items":[],"signature":"s"})"},
         "this account does not own the game"},
        {"another product only",
         "GET",
         "/entitlements/mcstore",
         {.body = R"({"items":[{"name":"product_dungeons"}]})"},
         "this account does not own the game"},
        {"no profile",
         "GET",
         "/minecraft/profile",
         {.status = 404, .body = R"({"error":"NOT_FOUND"})"},
         "this account has no game profile yet: choose a player name in the game's official launcher first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockedServices services;
        services.mock.on(c.method, c.path, c.answer);
        auto account = microsoft_account("app", {"ms-at", "ms-rt", 3600}, 0);
        ASSERT_FALSE(account);
        EXPECT_EQ(format_error_report(account.error()), c.want);
        const std::string report = format_error_report(account.error());
        for (const char* secret : {"ms-at", "xbl-token", "xsts-token", "game-at"}) {
            EXPECT_EQ(report.find(secret), std::string::npos) << secret;
        }
    }
}

StoredAccount stored_microsoft(std::int64_t expires_at) {
    StoredAccount account;
    account.name = "Alex";
    account.uuid = *platform::Uuid::parse(PROFILE_ID);
    account.kind = StoredKind::Microsoft;
    account.access_token = "old-game-at";
    account.expires_at = expires_at;
    account.client_id = "app";
    account.refresh_token = "old-rt";
    return account;
}

TEST(Refresh, ExpiredMicrosoftTokenIsRenewedThroughTheRefreshGrant) {
    MockedServices services;
    services.mock.on("POST", TOKEN_PATH,
                     MockResponse{.body = R"({"access_token":"ms-at2","refresh_token":"rt2","expires_in":3600})"});
    services.mock.on("POST", "/authentication/login_with_xbox",
                     MockResponse{.body = R"({"access_token":"game-at2","expires_in":100})"});
    const std::int64_t now = 5'000;

    StoredAccount fresh = stored_microsoft(now + 3600);
    auto untouched = refresh_if_expired(fresh, now);
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(*untouched);
    EXPECT_TRUE(services.mock.requests().empty());

    StoredAccount expired = stored_microsoft(now + 30);  // inside the margin
    auto changed = refresh_if_expired(expired, now);
    ASSERT_TRUE(changed) << format_error_report(changed.error());
    EXPECT_TRUE(*changed);
    EXPECT_EQ(expired.access_token, "game-at2");
    EXPECT_EQ(expired.refresh_token, "rt2");
    EXPECT_EQ(expired.expires_at, now + 100);
    EXPECT_EQ(expired.name, "Alex");
    auto grants = services.requests_to(TOKEN_PATH);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].body,
              "client_id=app&grant_type=refresh_token&refresh_token=old-rt"
              "&scope=XboxLive.signin+offline_access");
    EXPECT_EQ(
        platform::json::parse(services.requests_to("/user/authenticate").at(0).body)->at("Properties").at("RpsTicket"),
        "d=ms-at2");
}

TEST(Refresh, RevokedRefreshTokenAsksToSignInAgain) {
    MockedServices services;
    services.mock.on("POST", TOKEN_PATH, oauth_error("invalid_grant"));
    StoredAccount account = stored_microsoft(0);
    auto changed = refresh_account(account, 100);
    ASSERT_FALSE(changed);
    EXPECT_EQ(format_error_report(changed.error()),
              "the stored Microsoft sign-in has expired or was revoked: sign in again with quill accounts "
              "add-microsoft");
    EXPECT_EQ(account, stored_microsoft(0));
}

TEST(Refresh, YggdrasilValidatesFirstAndRefreshesOnlyARefusedToken) {
    struct Case {
        const char* name;
        int validate_status;
        bool refreshed;
    };
    for (const auto& c : {Case{"still valid", 204, false}, Case{"stale", 403, true}}) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        mock.on("POST", "/validate", MockResponse{.status = c.validate_status});
        mock.on("POST", "/refresh", MockResponse{.body = R"({"accessToken":"at2","clientToken":"ct2"})"});
        StoredAccount account;
        account.name = "Steve";
        account.kind = StoredKind::Yggdrasil;
        account.access_token = "at1";
        account.authserver = mock.base() + "/";
        account.client_token = "ct1";
        auto changed = refresh_if_expired(account, 0);
        ASSERT_TRUE(changed) << format_error_report(changed.error());
        EXPECT_EQ(*changed, c.refreshed);
        EXPECT_EQ(account.access_token, c.refreshed ? "at2" : "at1");
        EXPECT_EQ(account.client_token, c.refreshed ? "ct2" : "ct1");
        auto requests = mock.requests();
        ASSERT_EQ(requests.size(), c.refreshed ? 2u : 1u);
        EXPECT_EQ(requests[0].body, R"({"accessToken":"at1","clientToken":"ct1"})");
    }
}

TEST(SessionJoin, PostsToTheSessionServiceWithTheProfileWithoutHyphens) {
    MockedServices services;
    services.mock.on("POST", "/session/minecraft/join", MockResponse{.status = 204});
    auto joined = session_join("game-at", *platform::Uuid::parse(PROFILE_ID), "-5a1b");
    ASSERT_TRUE(joined) << format_error_report(joined.error());
    auto requests = services.requests_to("/session/minecraft/join");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              std::string(R"({"accessToken":"game-at","selectedProfile":")") + PROFILE_ID + R"(","serverId":"-5a1b"})");

    services.mock.on("POST", "/session/minecraft/join", MockResponse{.status = 403});
    auto refused = session_join("game-at", *platform::Uuid::parse(PROFILE_ID), "h");
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_error_report(refused.error()), "minecraft session join\n\nCaused by:\n    HTTP status 403 from " +
                                                        services.mock.base() + "/session/minecraft/join");
}

// The join policy: which session join each way of signing in makes, and when.

constexpr const char* YGGDRASIL_JOIN_PATH = "/sessionserver/session/minecraft/join";
constexpr const char* SESSION_JOIN_PATH = "/session/minecraft/join";

StoredAccount stored_yggdrasil(const std::string& authserver) {
    StoredAccount account;
    account.name = "Steve";
    account.uuid = *platform::Uuid::parse(PROFILE_ID);
    account.kind = StoredKind::Yggdrasil;
    account.access_token = "ygg-at";
    account.authserver = authserver;
    account.client_token = "ygg-ct";
    return account;
}

// An account file holding `accounts`, as `accounts add-*` would leave it.
std::filesystem::path store(const test::TempDir& home, const std::vector<StoredAccount>& accounts) {
    const auto path = home / ".quill/accounts.json";
    auto locked = LockedAccounts::open(path);
    EXPECT_TRUE(locked) << format_error_report(locked.error());
    for (const auto& account : accounts) locked->list().put(account);
    auto saved = locked->save();
    EXPECT_TRUE(saved) << format_error_report(saved.error());
    return path;
}

std::string join_body_for(const std::string& token, const std::string& server_id) {
    return R"({"accessToken":")" + token + R"(","selectedProfile":")" + PROFILE_ID + R"(","serverId":")" + server_id +
           R"("})";
}

TEST(JoinPolicy, EachWayOfSigningInJoinsItsOwnServiceWhenAsked) {
    MockedServices services;
    auto& mock = services.mock;
    const std::string authserver = mock.base() + "/";  // kept as typed, trailing slash and all
    mock.on("POST", "/authenticate",
            MockResponse{.body = std::string(R"({"accessToken":"fresh-at","clientToken":"ct",)") +
                                 R"("selectedProfile":{"id":")" + PROFILE_ID + R"(","name":"Alex"}})"});
    mock.on("POST", "/validate", MockResponse{.status = 204});
    mock.on("POST", YGGDRASIL_JOIN_PATH, MockResponse{.status = 204});
    mock.on("POST", SESSION_JOIN_PATH, MockResponse{.status = 204});
    test::TempDir home;
    const auto now = unix_now();
    const auto accounts = store(home, {stored_microsoft(now + 3600), stored_yggdrasil(authserver)});

    struct Case {
        const char* name;
        std::function<Result<JoinPolicy>(ProgressLine)> make;
        bool encryption_asked;
        const char* join_path;  // none: no join at all
        std::string body;
        std::string notice;
    };
    const auto offline = [](ProgressLine progress) -> Result<JoinPolicy> {
        return JoinPolicy::offline("Steve", std::move(progress));
    };
    const auto yggdrasil = [&](ProgressLine progress) {
        return JoinPolicy::yggdrasil(authserver, "alex@example.org", "pw", std::move(progress));
    };
    const auto microsoft = [&](ProgressLine progress) {
        return JoinPolicy::stored(accounts, "Alex", now, std::move(progress));
    };
    const auto stored_ygg = [&](ProgressLine progress) {
        return JoinPolicy::stored(accounts, "Steve", now, std::move(progress));
    };
    const std::string ygg_notice = "已向 " + authserver + " 发送会话验证（join）";
    const std::string session_notice = "已向 " + mock.base() + " 发送会话验证（join）";
    const Case cases[] = {
        {"offline, asked", offline, true, nullptr, "", ""},
        {"offline, not asked", offline, false, nullptr, "", ""},
        {"yggdrasil sign-in, asked", yggdrasil, true, YGGDRASIL_JOIN_PATH, join_body_for("fresh-at", "-7c9d"),
         ygg_notice},
        // An offline-mode server never asks: the sign-in joins anyway, with no server id.
        {"yggdrasil sign-in, not asked", yggdrasil, false, YGGDRASIL_JOIN_PATH, join_body_for("fresh-at", ""),
         ygg_notice},
        {"stored microsoft, asked", microsoft, true, SESSION_JOIN_PATH, join_body_for("old-game-at", "-7c9d"),
         session_notice},
        {"stored microsoft, not asked", microsoft, false, nullptr, "", ""},
        {"stored yggdrasil, asked", stored_ygg, true, YGGDRASIL_JOIN_PATH, join_body_for("ygg-at", "-7c9d"),
         ygg_notice},
        {"stored yggdrasil, not asked", stored_ygg, false, nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = mock.requests().size();
        std::vector<std::string> lines;
        auto policy = c.make([&lines](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(policy) << format_error_report(policy.error());
        if (c.encryption_asked) {
            auto joined = policy->on_encryption_request("-7c9d");
            ASSERT_TRUE(joined) << format_error_report(joined.error());
        }
        auto finished = policy->after_login();
        ASSERT_TRUE(finished) << format_error_report(finished.error());

        std::vector<test::RecordedRequest> joins;
        const auto requests = mock.requests();
        for (auto i = before; i < requests.size(); ++i) {
            if (requests[i].path == YGGDRASIL_JOIN_PATH || requests[i].path == SESSION_JOIN_PATH) {
                joins.push_back(requests[i]);
            }
        }
        if (c.join_path == nullptr) {
            EXPECT_TRUE(joins.empty());
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(joins.size(), 1u);
        EXPECT_EQ(joins[0].path, c.join_path);
        EXPECT_EQ(joins[0].body, c.body);
        EXPECT_EQ(lines, std::vector<std::string>{c.notice});
    }
}

TEST(JoinPolicy, OfflinePlayerHasTheOfflineIdentity) {
    auto policy = JoinPolicy::offline("Steve");
    EXPECT_EQ(policy.account().name, "Steve");
    EXPECT_EQ(policy.account().uuid, offline_uuid("Steve"));
    EXPECT_FALSE(policy.join_at_encryption("-7c9d"));
    EXPECT_FALSE(policy.join_after_login());
}

TEST(JoinPolicy, StoredTokenThatExpiredOrIsRefusedIsRenewedAndStoredBeforeTheLogin) {
    struct Case {
        const char* name;
        bool microsoft;
        std::int64_t expires_in;  // Microsoft only
        int validate_status;      // Yggdrasil only
        std::string join_token;
        bool stored_again;
    };
    const Case cases[] = {
        {"microsoft, still valid", true, 3600, 0, "old-game-at", false},
        {"microsoft, expires within the margin", true, 30, 0, "game-at", true},
        {"yggdrasil, accepted", false, 0, 204, "ygg-at", false},
        {"yggdrasil, refused", false, 0, 403, "ygg-at2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockedServices services;
        if (!c.microsoft) services.mock.on("POST", "/validate", MockResponse{.status = c.validate_status});
        services.mock.on("POST", "/refresh",
                         MockResponse{.body = R"({"accessToken":"ygg-at2","clientToken":"ygg-ct"})"});
        services.mock.on("POST", SESSION_JOIN_PATH, MockResponse{.status = 204});
        services.mock.on("POST", YGGDRASIL_JOIN_PATH, MockResponse{.status = 204});
        test::TempDir home;
        const std::int64_t now = 1'000'000;
        const StoredAccount account =
            c.microsoft ? stored_microsoft(now + c.expires_in) : stored_yggdrasil(services.mock.base());
        const auto path = store(home, {account});
        const std::string file_before = test::read_text(path);

        auto policy = JoinPolicy::stored(path, account.name, now);
        ASSERT_TRUE(policy) << format_error_report(policy.error());
        auto request = policy->join_at_encryption("h");
        ASSERT_TRUE(request);
        EXPECT_EQ(request->access_token, c.join_token);
        EXPECT_EQ(request->service, c.microsoft ? JoinService::Microsoft : JoinService::Yggdrasil);

        auto list = load_accounts(path);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->accounts.size(), 1u);
        EXPECT_EQ(list->accounts[0].access_token, c.join_token);
        if (!c.stored_again) {
            EXPECT_EQ(test::read_text(path), file_before);
        }
    }
}

TEST(JoinPolicy, StoredSignInThatCannotBeRenewedEndsBeforeTheLoginAndKeepsTheFile) {
    struct Case {
        const char* name;
        std::string account;
        std::string error;
    };
    MockedServices services;
    services.mock.on("POST", TOKEN_PATH, oauth_error("invalid_grant"));
    services.mock.on("POST", "/validate", MockResponse{.status = 403});
    services.mock.on("POST", "/refresh", MockResponse{.status = 403});
    test::TempDir home;
    const std::int64_t now = 1'000'000;
    const auto path = store(home, {stored_microsoft(now - 1), stored_yggdrasil(services.mock.base())});
    const std::string file_before = test::read_text(path);
    const Case cases[] = {
        {"microsoft refresh token revoked", "Alex",
         "the stored Microsoft sign-in has expired or was revoked: sign in again with quill accounts add-microsoft"},
        {"yggdrasil refresh refused", "Steve",
         "the stored sign-in at " + services.mock.base() +
             " is no longer valid: sign in again with quill accounts add-yggdrasil"},
        {"no such account", "Nobody", R"(no stored account named "Nobody" (see quill accounts list))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = JoinPolicy::stored(path, c.account, now);
        ASSERT_FALSE(policy);
        EXPECT_EQ(format_error_report(policy.error()), c.error);
    }
    EXPECT_EQ(test::read_text(path), file_before);
    EXPECT_TRUE(services.requests_to(SESSION_JOIN_PATH).empty());
}

TEST(JoinPolicy, RefusedJoinFailsWithTheServicesErrorAndReportsNothing) {
    MockedServices services;
    services.mock.on("POST", SESSION_JOIN_PATH, MockResponse{.status = 403});
    services.mock.on("POST", YGGDRASIL_JOIN_PATH, MockResponse{.status = 403});
    services.mock.on("POST", "/validate", MockResponse{.status = 204});
    test::TempDir home;
    const std::int64_t now = 1'000'000;
    const auto path = store(home, {stored_microsoft(now + 3600), stored_yggdrasil(services.mock.base())});
    const std::pair<const char*, std::string> cases[] = {
        {"Alex",
         "minecraft session join\n\nCaused by:\n    HTTP status 403 from " + services.mock.base() + SESSION_JOIN_PATH},
        {"Steve",
         "yggdrasil join\n\nCaused by:\n    HTTP status 403 from " + services.mock.base() + YGGDRASIL_JOIN_PATH},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> lines;
        auto policy =
            JoinPolicy::stored(path, name, now, [&lines](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(policy) << format_error_report(policy.error());
        auto joined = policy->on_encryption_request("h");
        ASSERT_FALSE(joined);
        EXPECT_EQ(format_error_report(joined.error()), error);
        EXPECT_TRUE(lines.empty());
    }
    // Sent once each: a refused join is not retried.
    EXPECT_EQ(services.requests_to(SESSION_JOIN_PATH).size(), 1u);
    EXPECT_EQ(services.requests_to(YGGDRASIL_JOIN_PATH).size(), 1u);
}

}  // namespace
}  // namespace quill::auth
