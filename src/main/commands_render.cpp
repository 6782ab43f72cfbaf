#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/commands.hpp"

#if QUILL_RENDER_WINDOW
#include "render/window.hpp"
#endif

namespace quill::cli {

namespace {

struct RenderOptions {
    std::optional<std::string> screenshot;
    std::uint32_t frames = 30;
    std::optional<std::string> camera;
};

}  // namespace

// "YAW,PITCH,DISTANCE": degrees about the vertical, degrees above the horizon (1 to 89) and
// blocks from the point looked at (more than 1).
std::optional<std::array<float, 3>> parse_camera(std::string_view text) {
    std::array<float, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return std::nullopt;
        const std::string_view part = text.substr(0, comma);
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), values[i]);
        if (ec != std::errc() || end != part.data() + part.size() || part.empty() || !std::isfinite(values[i])) {
            return std::nullopt;
        }
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    if (values[1] < 1 || values[1] > 89 || values[2] <= 1 || values[2] > 4000) return std::nullopt;
    return values;
}

void add_camera_options(CLI::App* command, std::optional<std::string>& screenshot, std::uint32_t& frames,
                        std::optional<std::string>& camera) {
    command->add_option("--screenshot", screenshot, "写入 PNG 截图后退出");
    add_integer(command, "--frames", frames, "截图前渲染的帧数")->capture_default_str();
    command->add_option("--camera", camera, "相机：偏航角,俯仰角,距离（度,度,方块）")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                return parse_camera(value) ? "" : "expected YAW,PITCH,DISTANCE with PITCH 1..89 and DISTANCE over 1: " + value;
            },
            "YAW,PITCH,DISTANCE"));
}

#if QUILL_RENDER_WINDOW
namespace {

render::RenderSettings settings_of(const RenderOptions& options) {
    render::RenderSettings settings{.frames = options.frames};
    if (options.screenshot) settings.screenshot = *options.screenshot;
    if (options.camera) {
        const auto c = *parse_camera(*options.camera);
        settings.camera = render::CameraAngles{c[0], c[1], c[2]};
    }
    return settings;
}

Status run_render(const RenderOptions& options) { return render::run_render(settings_of(options)); }

}  // namespace

Status run_render_window() { return render::run_render(); }
#else
namespace {

Status run_render(const RenderOptions&) { return run_render_window(); }

}  // namespace

Status run_render_window() {
    return fail("this quill was built without the render window (configure with -DQUILL_RENDER=ON)");
}
#endif

void add_render(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "render", "打开渲染窗口（GLFW + WebGPU/Dawn）", run_render);
    add_camera_options(command, options.screenshot, options.frames, options.camera);
}

}  // namespace quill::cli
