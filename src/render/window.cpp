/*
 * Loads the render window module at run time with dlopen and runs it through its single entry
 * point. open_window finds the module, passes the entry pointers to the request, the screenshot
 * and a Status that the module fills in, and returns that Status. run_render meshes the demo
 * column into a feed that hands everything over at once, along with a home camera pose. It then
 * opens the window and writes the screenshot as a PNG when one was asked for.
 */
#include "render/window.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <numbers>
#include <system_error>

#include "platform/try.hpp"
#include "render/png.hpp"
#include "render/scene_mesh.hpp"
#include "render/mesh.hpp"

namespace quill::render {

namespace {

// The window module sits next to the running binary in the build tree, and in ../lib/quill
// when installed (bin/quill); a caller may name its directory instead.
Result<WindowEntry> load_window_module(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path path;
    if (!dir.empty()) {
        path = dir / WINDOW_MODULE_FILE;
    } else {
        const auto binary = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return wrap(Error(ec.message()), "locate the quill binary");
        path = binary.parent_path() / WINDOW_MODULE_FILE;
        // The build-tree path wins whenever it exists. If neither path exists, the missing
        // build-tree path goes to dlopen, so the error names it.
        if (const auto installed = binary.parent_path().parent_path() / "lib" / "quill" / WINDOW_MODULE_FILE;
            !std::filesystem::exists(path, ec) && std::filesystem::exists(installed, ec)) {
            path = installed;
        }
    }
    // Never closed: the window's libraries stay until the process ends.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        return wrap(Error(why != nullptr ? why : path.string()), "load the render window");
    }
    // dlsym yields a data pointer, which is cast to the entry's function-pointer type.
    auto entry = reinterpret_cast<WindowEntry>(dlsym(module, WINDOW_MODULE_ENTRY));
    if (entry == nullptr)
        return wrap(Error(fmt::format("{} has no {}", path.string(), WINDOW_MODULE_ENTRY)), "load the render window");
    return entry;
}

// The demo column, handed over at once.
class DemoFeed final : public SceneFeed {
public:
    DemoFeed(SceneMesh mesh, CameraPose home) : mesh_(std::move(mesh)), home_(home) {}
    Status poll(std::chrono::microseconds, std::vector<SceneMesh>& ready) override {
        // The mesh is moved out on the first poll only, so later polls append nothing and
        // complete() stays true.
        if (!sent_) ready.push_back(std::move(mesh_));
        sent_ = true;
        return {};
    }
    bool complete() const override { return sent_; }
    bool take_home(CameraPose& pose) override {
        // The window calls take_home after every poll, so the pose is handed over once and Home is
        // not reset on later frames.
        if (home_given_) return false;
        home_given_ = true;
        pose = home_;
        return true;
    }

private:
    SceneMesh mesh_;
    CameraPose home_;
    bool sent_ = false;
    bool home_given_ = false;
};

}  // namespace

CameraPose pose_from(const CameraAngles& angles, const Point3& focus) {
    // For example, a yaw of 45 degrees becomes 45 × π/180 ≈ 0.785 radians.
    constexpr float DEGREES = std::numbers::pi_v<float> / 180;
    return {.focus = focus,
            .yaw = angles.yaw_degrees * DEGREES,
            .pitch = angles.pitch_degrees * DEGREES,
            .distance = angles.distance};
}

Status open_window(const WindowRequest& request, Screenshot& screenshot, const std::filesystem::path& module_dir) {
    auto entry = QUILL_TRY(load_window_module(module_dir));
    // The module writes the outcome into result before returning.
    Status result;
    (entry)(&request, &screenshot, &result);
    return result;
}

Status run_render(const RenderSettings& settings) {
    SceneMesher mesher;
    // The demo column is 32 blocks high; the camera looks at its middle from 45 degrees up.
    const Point3 middle{8, 16, 8};
    // With no camera override, the defaults give a yaw and pitch of 45 degrees, and the distance
    // is raised from 48 to 56.
    DemoFeed feed(mesher.mesh(demo_column()),
                  pose_from(settings.camera.value_or(CameraAngles{.distance = 56}), middle));
    WindowRequest request{.feed = &feed, .take_screenshot = settings.screenshot.has_value(), .frames = settings.frames};
    Screenshot screenshot;
    QUILL_TRY(open_window(request, screenshot));
    // This is reached only if the window returned without error, because QUILL_TRY returns early
    // on failure.
    if (settings.screenshot) return write_png(*settings.screenshot, screenshot);
    return {};
}

}  // namespace quill::render
