#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using quill::test::run_quill;

#if QUILL_TEST_RENDER_WINDOW
TEST(RenderCommand, WithoutADisplayFailsWithTheWindowSystemsMessage) {
    const auto result = run_quill({"render"}, {.env = {{"DISPLAY", std::nullopt},
                                                       {"WAYLAND_DISPLAY", std::nullopt}},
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
    std::filesystem::copy_file(QUILL_BINARY, copy);
    const auto result = quill::test::run_program(copy.string(), {"render"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("Error: load the render window\n")) << result.err;
    EXPECT_NE(result.err.find("quill-render-window.so"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}
#else
TEST(RenderCommand, BuiltWithoutTheWindowFailsClearly) {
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
