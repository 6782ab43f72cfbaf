#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/commands.hpp"

#if QUILL_RENDER_WINDOW
#include <chrono>

#include <fmt/core.h>

#include "platform/try.hpp"
#include "protocol/session.hpp"
#include "render/png.hpp"
#include "render/window.hpp"
#include "render/world_feed.hpp"
#endif

namespace quill::cli {

namespace {

struct RenderOptions {
    std::optional<std::string> screenshot;
    std::uint32_t frames = 30;
    std::optional<std::string> camera;
};

struct ViewOptions {
    JoinOptions join;
    std::optional<std::uint32_t> chunks;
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
                return parse_camera(value)
                           ? ""
                           : "expected YAW,PITCH,DISTANCE with PITCH 1..89 and DISTANCE over 1: " + value;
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

using Clock = std::chrono::steady_clock;

// A screenshot waits for columns no longer than this without a new one.
constexpr auto COLUMN_PATIENCE = std::chrono::seconds(60);

// Hands the session's columns to the window's feed, and where the player is to its camera.
class ViewObserver final : public protocol::SessionObserver {
public:
    ViewObserver(render::WorldFeed& world, auth::JoinPolicy& policy) : world_(world), policy_(policy) {}

    Status on_join_needed(std::string_view server_hash) override { return policy_.on_encryption_request(server_hash); }
    void on_position(const protocol::play::SynchronizePlayerPosition& position) override {
        // Only the first placing is the spawn; relative x or z (flag bits 0 and 2) say nothing
        // on their own.
        if (placed_ || (position.flags & 0x05) != 0) return;
        placed_ = true;
        world_.set_spawn(position.x, position.z);
    }
    void on_column(const world::ChunkColumn& column, std::uint64_t) override { world_.add_column(column); }
    void on_column_error(const Error& error) override {
        print_diagnostic(fmt::format("chunk parse error: {}", error.message()));
    }
    void on_chunk_diagnostic(std::string_view text) override { print_diagnostic(text); }

private:
    render::WorldFeed& world_;
    auth::JoinPolicy& policy_;
    bool placed_ = false;
};

// The window's feed for a live view: each frame first handles what the server sent (answering
// it as the session does), then meshes columns with what is left of the frame's budget. The
// session never waits for the server, so the window stays on its one thread.
class ViewFeed final : public render::SceneFeed {
public:
    ViewFeed(protocol::Session& session, render::WorldFeed& world, bool screenshot)
        : session_(session), world_(world), screenshot_(screenshot) {}

    Status poll(std::chrono::microseconds budget, std::vector<render::SceneMesh>& ready) override {
        const auto start = Clock::now();
        QUILL_TRY(session_.play_some(start + budget / 2));
        QUILL_TRY(check_patience());
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        return world_.poll(std::max(budget - spent, std::chrono::microseconds(0)), ready);
    }
    bool complete() const override { return world_.complete(); }
    bool take_home(render::CameraPose& pose) override { return world_.take_home(pose); }

private:
    // A screenshot of a server that stops sending columns before the view is complete would
    // otherwise wait for ever.
    Status check_patience() {
        const std::uint64_t columns = session_.play_progress().chunks_loaded;
        const auto now = Clock::now();
        if (columns != columns_seen_) {
            columns_seen_ = columns;
            last_column_ = now;
        }
        if (screenshot_ && !world_.complete() && now - last_column_ >= COLUMN_PATIENCE) {
            return fail("no chunk column for {} s ({} received)", COLUMN_PATIENCE.count(), columns);
        }
        return {};
    }

    protocol::Session& session_;
    render::WorldFeed& world_;
    bool screenshot_;
    std::uint64_t columns_seen_ = 0;
    Clock::time_point last_column_ = Clock::now();
};

Status run_view(const ViewOptions& options) {
    auto policy = QUILL_TRY(join_policy(options.join));
    auto endpoint = QUILL_TRY(login_endpoint(options.join.address, options.join.port, options.join.port_typed));

    render::WorldFeed::Settings settings;
    if (options.chunks) settings.expected_columns = *options.chunks;
    if (options.camera) {
        const auto c = *parse_camera(*options.camera);
        settings.camera = render::pose_from(render::CameraAngles{c[0], c[1], c[2]}, {0, 0, 0});
    }
    render::WorldFeed world(settings);
    ViewObserver observer(world, policy);

    // Joining blocks, as login-play does; only the world itself is stepped from the window.
    auto session = QUILL_TRY(protocol::Session::open(endpoint.host, endpoint.port, observer));
    const protocol::login::LoginStart start{policy.account().name, policy.account().uuid};
    QUILL_TRY(session.login(start, protocol::LoginRules{}));
    QUILL_TRY(policy.after_login());
    QUILL_TRY(session.configure());
    session.enter_play();

    ViewFeed feed(session, world, options.screenshot.has_value());
    const render::WindowRequest request{
        .feed = &feed, .take_screenshot = options.screenshot.has_value(), .frames = options.frames};
    render::Screenshot screenshot;
    auto shown = render::open_window(request, screenshot);
    // Closing the window, or the picture taken, leaves the server in order; so does a failure.
    session.leave();
    if (!shown) return shown;
    if (options.screenshot) return render::write_png(*options.screenshot, screenshot);
    return {};
}

}  // namespace

Status run_render_window() { return render::run_render(); }
#else
namespace {

Status run_render(const RenderOptions&) { return run_render_window(); }
Status run_view(const ViewOptions&) { return run_render_window(); }

}  // namespace

Status run_render_window() {
    return fail("this quill was built without the render window (configure with -DQUILL_RENDER=ON)");
}
#endif

void add_render(Commands& commands) {
    auto [command, options] = commands.add(commands.app(), "render", "打开渲染窗口（GLFW + WebGPU/Dawn）", run_render);
    add_camera_options(command, options.screenshot, options.frames, options.camera);
}

void add_view(Commands& commands) {
    auto [command, options] = commands.add(
        commands.app(), "view", "进服并在渲染窗口里实时显示收到的区块（拖动旋转、滚轮缩放、WASD 飞行）", run_view);
    add_join_options(command, options.join);
    command->add_option("--chunks", options.chunks, "截图前等待解码的区块列数（默认等服务器发完视距内的区块）")
        ->transform(decimal<std::uint32_t>());
    add_camera_options(command, options.screenshot, options.frames, options.camera);
}

}  // namespace quill::cli
