#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/demo_server.hpp"
#include "support/http_mock.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

constexpr const char* JOIN_PATH = "/sessionserver/session/minecraft/join";

void serve_authserver(HttpMock& mock, int join_status) {
    mock.on("POST", "/authenticate",
            MockResponse{.body = R"({"accessToken":"secret-at","clientToken":"ct","selectedProfile":)"
                                 R"({"id":"0123456789abcdef0123456789abcdef","name":"Alex"}})"});
    mock.on("POST", JOIN_PATH, MockResponse{.status = join_status});
}

TEST(LoginPlayAuthserver, JoinsWithTheLoginsServerHashBeforePlay) {
    HttpMock mock;
    serve_authserver(mock, 204);
    DemoServer server({"--encrypt"});
    const std::string authserver = mock.base() + "/";
    auto r = run_quill({"login-play", "127.0.0.1", "alex@example.org", "--port", server.port(), "--authserver",
                        authserver, "--password", "pw"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto report = platform::json::parse(r.out);
    ASSERT_TRUE(report) << r.out;
    const std::string hash = (*report)["server_id_hash"].get<std::string>();
    EXPECT_FALSE(hash.empty());

    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, JOIN_PATH);
    EXPECT_EQ(requests[1].body, R"({"accessToken":"secret-at","selectedProfile":"0123456789abcdef0123456789abcdef",)"
                                R"("serverId":")" +
                                    hash + R"("})");
    // The notice comes at the join, before any chunk of the play phase.
    const std::string notice = "已向 " + authserver + " 发送会话验证（join）\n";
    auto at = r.err.find(notice);
    ASSERT_NE(at, std::string::npos) << r.err;
    auto chunk = r.err.find("chunk ");
    ASSERT_NE(chunk, std::string::npos) << r.err;
    EXPECT_LT(at, chunk);
    EXPECT_EQ(r.err.find("secret-at"), std::string::npos);
}

TEST(LoginPlayAuthserver, FailedJoinEndsTheLoginBeforePlay) {
    HttpMock mock;
    serve_authserver(mock, 403);
    DemoServer server({"--encrypt"});
    auto r = run_quill(
        {"login-play", "127.0.0.1", "Alex", "--port", server.port(), "--authserver", mock.base(), "--password", "pw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: yggdrasil join\n\nCaused by:\n    HTTP status 403 from " + mock.base() + JOIN_PATH + "\n");
}

TEST(LoginPlayAuthserver, OfflineModeServerJoinsAfterLoginWithoutServerId) {
    HttpMock mock;
    serve_authserver(mock, 204);
    DemoServer server({});
    auto r = run_quill({"login-play", "127.0.0.1", "Alex", "--port", server.port(), "--authserver", mock.base()},
                       {.stdin_text = "pw\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("password: ")) << r.err;
    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(platform::json::parse(requests[1].body)->at("serverId"), "");
    auto notice = r.err.find("已向 " + mock.base() + " 发送会话验证（join）\n");
    ASSERT_NE(notice, std::string::npos) << r.err;
    EXPECT_GT(notice, r.err.find("chunk "));
}

}  // namespace
}  // namespace quill::test
