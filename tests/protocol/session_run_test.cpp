#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uuid.hpp"
#include "protocol/session.hpp"
#include "support/demo_server.hpp"
#include "support/loopback_peer.hpp"

namespace quill::protocol {
namespace {

using namespace std::chrono_literals;

// Many whole sessions on one loop in one thread, as a load test holds them: each logs in
// (compression and encryption as the server asks), configures, stays for the columns of the
// view and leaves in order, and each reports on its own.
TEST(SessionRun, ManySessionsShareOneLoop) {
    test::DemoServer server({"--view", "1", "--compression", "64", "--encrypt"});
    ASSERT_FALSE(server.port().empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(server.port()));

    constexpr int COUNT = 24;
    net::EventLoop loop;
    SessionObserver quiet;
    std::vector<std::optional<Result<PlayLoginReport>>> outcomes(COUNT);
    std::vector<std::unique_ptr<SessionRun>> runs;
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = "Bot" + std::to_string(i + 1);
        SessionRun::Options options{
            .host = "127.0.0.1", .port = port, .start = {name, platform::offline_uuid(name)}, .rule = {.columns = 9}};
        runs.push_back(
            std::make_unique<SessionRun>(loop, nullptr, quiet, std::move(options),
                                         [&outcomes, i](Result<PlayLoginReport> r) { outcomes[i] = std::move(r); }));
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    ASSERT_TRUE(loop.run_until([&] {
        return std::chrono::steady_clock::now() > give_up ||
               std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
    }));
    for (int i = 0; i < COUNT; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(outcomes[i].has_value());
        ASSERT_TRUE(*outcomes[i]) << (*outcomes[i]).error().chain();
        EXPECT_EQ((*outcomes[i])->chunks_loaded, 9u);
        EXPECT_FALSE((*outcomes[i])->server_id_hash.empty());
        EXPECT_TRUE(runs[i]->finished());
    }
}

TEST(SessionRun, StopLeavesAndAFailureIsReportedPerSession) {
    test::DemoServer server({"--view", "1"});
    ASSERT_FALSE(server.port().empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(server.port()));
    test::RefusingPort refusing;
    net::EventLoop loop;
    struct Counting final : SessionObserver {
        void on_column(const world::ChunkColumn&, std::uint64_t) override { ++columns; }
        std::uint64_t columns = 0;
    } counting;
    SessionObserver quiet;
    std::optional<Result<PlayLoginReport>> staying;
    std::optional<Result<PlayLoginReport>> refused;
    SessionRun stay(loop, nullptr, counting,
                    {.host = "127.0.0.1",
                     .port = port,
                     .start = {"Stayer", platform::offline_uuid("Stayer")},
                     .rule = {.columns = 1, .duration = 60s}},
                    [&](Result<PlayLoginReport> r) { staying = std::move(r); });
    SessionRun gone(loop, nullptr, quiet,
                    {.host = "127.0.0.1", .port = refusing.port(), .start = {"Gone", platform::offline_uuid("Gone")}},
                    [&](Result<PlayLoginReport> r) { refused = std::move(r); });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    ASSERT_TRUE(loop.run_until(
        [&] { return std::chrono::steady_clock::now() > give_up || (refused.has_value() && counting.columns == 9); }));
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().chain(), fmt::format("connect 127.0.0.1:{}: Connection refused", refusing.port()));
    // In the world with its columns, staying: the long stay is cut short.
    EXPECT_EQ(counting.columns, 9u);
    EXPECT_FALSE(staying.has_value());
    stay.stop();
    ASSERT_TRUE(loop.run_until([&] { return staying.has_value(); }));
    ASSERT_TRUE(*staying) << staying->error().chain();
    EXPECT_EQ((*staying)->chunks_loaded, 9u);
}

}  // namespace
}  // namespace quill::protocol
