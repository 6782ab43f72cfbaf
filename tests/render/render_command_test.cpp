#include <gtest/gtest.h>

#include "support/run.hpp"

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
