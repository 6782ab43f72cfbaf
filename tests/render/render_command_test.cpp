/*
 * Runs the render subcommand of the quill binary through run_quill and checks its exit status and
 * stderr. Bad --camera and --frames values must exit with status 2 even with DISPLAY unset, so
 * arguments are checked before any display is needed. QUILL_TEST_RENDER_WINDOW selects the
 * remaining tests: a missing display and a missing window module, or a build without the window.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using quill::test::run_quill;

TEST(RenderCommand, CameraAndFramesAreCheckedBeforeAnythingOpens) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Too few values, a pitch of 95, a distance of 1, a trailing comma and a non-number all give
    // the same YAW,PITCH,DISTANCE hint.
    const Case cases[] = {
        {{"render", "--camera", "1,2"}, "YAW,PITCH,DISTANCE"},
        {{"render", "--camera", "0,95,10"}, "YAW,PITCH,DISTANCE"},
        {{"render", "--camera", "0,45,1"}, "YAW,PITCH,DISTANCE"},
        {{"render", "--camera", "0,45,10,"}, "YAW,PITCH,DISTANCE"},
        {{"render", "--camera", "x,45,10"}, "YAW,PITCH,DISTANCE"},
        {{"render", "--frames", "-1"}, "--frames"},
        {{"render", "--frames", "0x10"}, "--frames"},
    };
    for (const auto& c : cases) {
        // The last argument is the bad value, which names each case.
        SCOPED_TRACE(c.args.back());
        // DISPLAY is removed from the child's environment.
        const auto result = run_quill(c.args, {.env = {{"DISPLAY", std::nullopt}}});
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

#if QUILL_TEST_RENDER_WINDOW
TEST(RenderCommand, WithoutADisplayFailsWithTheWindowSystemsMessage) {
    // With both DISPLAY and WAYLAND_DISPLAY removed, no window system is reachable; the 30-second
    // timeout bounds the run.
    const auto result = run_quill({"render"}, {.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                                               .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("Error: create event loop\n")) << result.err;
    EXPECT_NE(result.err.find("DISPLAY"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(RenderCommand, BinaryWithoutItsWindowModuleFailsClearly) {
    // A quill copied away from the module it was built with (a broken install).
    quill::test::TempDir dir;
    const auto copy = dir / "quill";
    // The copy sits alone in a temporary directory, away from quill-render-window.so, which it
    // must name in its error.
    std::filesystem::copy_file(QUILL_BINARY, copy);
    const auto result = quill::test::run_program(copy.string(), {"render"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("Error: load the render window\n")) << result.err;
    EXPECT_NE(result.err.find("quill-render-window.so"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}
#else
TEST(RenderCommand, BuiltWithoutTheWindowFailsClearly) {
    // Both render and an empty argument list fail with this same message.
    for (const auto& args : {std::vector<std::string>{"render"}, std::vector<std::string>{}}) {
        const auto result = run_quill(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "Error: this quill was built without the render window (configure with "
                  "-DQUILL_RENDER=ON)\n");
    }
}
#endif

}  // namespace
