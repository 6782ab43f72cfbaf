#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/chunk_fixture.hpp"
#include "support/demo_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "world/chunk.hpp"

namespace quill::test {
namespace {

struct Mode {
    const char* name;
    std::vector<std::string> options;
    bool encrypted;
    const char* compression_line;  // what login-offline prints, or "" without set compression
};

const Mode MODES[] = {
    {"plain", {}, false, ""},
    {"compressed", {"--compression", "256"}, false, "compression threshold = 256\n"},
    {"encrypted", {"--encrypt"}, true, ""},
    {"compressed and encrypted", {"--compression", "0", "--encrypt"}, true, ""},
};

TEST(LoginPlayCli, EntersTheDemoServerInEveryMode) {
    const auto terrain = fixtures::terrain_column(0, 0);
    const std::string chunk_line = "chunk 0,0 sections=24 non_air=" + std::to_string(world::count_non_air(terrain));
    for (const auto& mode : MODES) {
        SCOPED_TRACE(mode.name);
        DemoServer server(mode.options);
        ASSERT_FALSE(server.port().empty());
        auto run = run_quill({"login-play", "127.0.0.1", "Steve", "--port", server.port()});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.rfind(chunk_line + " triangles=", 0), 0u) << run.err;
        auto report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["chunks_loaded"], 1);
        EXPECT_EQ(report["non_air_blocks"], world::count_non_air(terrain));
        EXPECT_EQ(report["registry_packets"], 5);  // dimension types, biomes, chat types, damage types, paintings
        EXPECT_EQ(report["dimension_name"], "minecraft:overworld");
        EXPECT_EQ(report["server_id"], "");
        EXPECT_EQ(report["server_id_hash"].get<std::string>().empty(), !mode.encrypted);
        // The client answered in play and left in order: the server read the end of the stream.
        auto log = server.log_with("client: closed the connection");
        EXPECT_NE(log.find("play: teleport confirmed"), std::string::npos) << log;
        EXPECT_NE(log.find("play: batch 1 acknowledged"), std::string::npos) << log;
        EXPECT_NE(log.find("client: closed the connection"), std::string::npos) << log;
    }
}

TEST(LoginPlayCli, StaysForTwentyFiveColumnsAcknowledgingEveryBatch) {
    DemoServer server({"--view", "2", "--compression", "256", "--encrypt"});
    ASSERT_FALSE(server.port().empty());
    auto run = run_quill({"login-play", "127.0.0.1", "Steve", "--port", server.port(), "--chunks", "25"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t lines = 0;
    for (std::size_t at = run.err.find("chunk "); at != std::string::npos; at = run.err.find("\nchunk ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 25u) << run.err;
    auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["chunks_loaded"], 25);
    std::uint64_t non_air = 0;
    for (int x = -2; x <= 2; ++x) {
        for (int z = -2; z <= 2; ++z) non_air += world::count_non_air(fixtures::terrain_column(x, z));
    }
    EXPECT_EQ(report["non_air_blocks"], non_air);
    auto log = server.log_with("client: closed the connection");
    EXPECT_NE(log.find("play: all columns sent"), std::string::npos) << log;
    EXPECT_NE(log.find("play: keep alive answered"), std::string::npos) << log;
    EXPECT_NE(log.find("client: closed the connection"), std::string::npos) << log;
}

TEST(LoginPlayCli, StaysForSeconds) {
    DemoServer server({});
    ASSERT_FALSE(server.port().empty());
    const auto start = std::chrono::steady_clock::now();
    auto run = run_quill({"login-play", "127.0.0.1", "Steve", "--port", server.port(), "--stay", "2"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GE(took, std::chrono::seconds(2));
    // The server's keep alive a second after the last column was answered while staying.
    auto log = server.log_with("client: closed the connection");
    EXPECT_NE(log.find("client: closed the connection"), std::string::npos) << log;
    EXPECT_EQ(nlohmann::json::parse(run.out)["chunks_loaded"], 1);
}

TEST(LoginPlayCli, KicksShowTheirPlainReason) {
    for (const char* state : {"login", "configuration", "play"}) {
        SCOPED_TRACE(state);
        DemoServer server({"--kick", state, "--kick-reason", "too many\nrequests", "--compression", "0"});
        ASSERT_FALSE(server.port().empty());
        auto run = run_quill({"login-play", "127.0.0.1", "Steve", "--port", server.port()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Error: disconnected: Kicked: too many\\x0arequests\n");
    }
}

TEST(LoginOfflineCli, LogsInUnlessTheServerAsksForEncryption) {
    for (const auto& mode : MODES) {
        SCOPED_TRACE(mode.name);
        DemoServer server(mode.options);
        ASSERT_FALSE(server.port().empty());
        auto run = run_quill({"login-offline", "127.0.0.1", "Alex", "--port", server.port()});
        if (mode.encrypted) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "Error: unexpected login packet 0x01\n");
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, mode.compression_line);
        EXPECT_EQ(run.out,
                  "{\n  \"uuid\": \"36532b5e-c442-3dbb-a24c-c7e55d0f979a\",\n  \"name\": \"Alex\",\n"
                  "  \"property_count\": 0\n}\n");
    }
}

TEST(ViewCli, FailuresBeforeTheWindowOpens) {
    // Usage errors: no window, no connection.
    for (const auto& args :
         {std::vector<std::string>{"view", "127.0.0.1"}, std::vector<std::string>{"view", "127.0.0.1:99999", "Steve"},
          std::vector<std::string>{"view", "127.0.0.1", "Steve", "--chunks", "-1"},
          std::vector<std::string>{"view", "127.0.0.1", "Steve", "--camera", "0,90,10"}}) {
        SCOPED_TRACE(args[1] + " " + args.back());
        auto run = run_quill(args, {.env = {{"DISPLAY", std::nullopt}}});
        EXPECT_EQ(run.status, 2) << run.err;
    }
    // The server is joined before the window opens, so its refusals come first.
    std::string closed_port;
    {
        DemoServer gone({});
        closed_port = gone.port();
    }
    auto refused =
        run_quill({"view", "127.0.0.1", "Steve", "--port", closed_port}, {.env = {{"DISPLAY", std::nullopt}}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: connect 127.0.0.1:" + closed_port + "\n")) << refused.err;
    for (const char* state : {"login", "configuration"}) {
        SCOPED_TRACE(state);
        DemoServer server({"--kick", state, "--kick-reason", "full"});
        ASSERT_FALSE(server.port().empty());
        auto run =
            run_quill({"view", "127.0.0.1", "Steve", "--port", server.port()}, {.env = {{"DISPLAY", std::nullopt}}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Error: disconnected: Kicked: full\n");
        EXPECT_EQ(run.out, "");
    }
}

#if QUILL_TEST_RENDER_WINDOW
TEST(ViewCli, WithoutADisplayFailsAsRenderDoesAndLeavesTheServerInOrder) {
    DemoServer server({"--compression", "64"});
    ASSERT_FALSE(server.port().empty());
    auto run = run_quill({"view", "127.0.0.1", "Steve", "--port", server.port(), "--screenshot", "never.png"},
                         {.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: create event loop\n")) << run.err;
    EXPECT_NE(run.err.find("DISPLAY"), std::string::npos) << run.err;
    auto log = server.log_with("client: closed the connection");
    EXPECT_NE(log.find("client: closed the connection"), std::string::npos) << log;
}

TEST(ViewCli, TheWindowModuleNeverLoadsLibrariesFromTheWorkingDirectory) {
    // Files named like the libraries the window module needs, where the user happens to run quill.
    TempDir dir;
    for (const char* name : {"libglfw.so.3", "libwebgpu_wrapper.so", "libfmt.so.9"}) dir.write(name, "not a library");
    RunOptions options;
    options.cwd = dir.path().string();
    options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    auto run = run_quill({"render", "--frames", "1", "--screenshot", "never.png"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: create event loop\n")) << run.err;
}
#else
TEST(ViewCli, BuiltWithoutTheWindowFailsClearly) {
    auto run = run_quill({"view", "127.0.0.1", "Steve", "--port", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: this quill was built without the render window (configure with -DQUILL_RENDER=ON)\n");
}
#endif

}  // namespace
}  // namespace quill::test
