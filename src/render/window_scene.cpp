#include "render/window_scene.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/core.h>

#include "platform/try.hpp"
#include "render/camera.hpp"
#include "render/gpu_device.hpp"
#include "render/gpu_resources.hpp"
#include "render/native_window.hpp"
#include "render/renderer.hpp"

// The render window module: the window, its input and the loop that feeds and draws it.
namespace quill::render {
namespace {

constexpr const char* WINDOW_TITLE = "quill 1.21.1";
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 720;
// Time each frame may give the feed (meshing, uploads, the network) before drawing.
constexpr auto FEED_BUDGET = std::chrono::milliseconds(8);
// Flying speed, in camera distances per second.
constexpr float FLY_SPEED = 0.8F;

std::string glfw_error() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description != nullptr ? description : "unknown window system error";
}

// glfwInit / glfwTerminate: the event loop of the window system.
class EventLoop {
public:
    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop() {
        if (started_) glfwTerminate();
    }
    Status start() {
        if (glfwInit() != GLFW_TRUE) return wrap(Error(glfw_error()), "create event loop");
        started_ = true;
        return {};
    }

private:
    bool started_ = false;
};

class Window {
public:
    explicit Window(GLFWwindow* raw) : raw_(raw) {}
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        if (raw_ != nullptr) glfwDestroyWindow(raw_);
    }
    GLFWwindow* get() const { return raw_; }

private:
    GLFWwindow* raw_;
};

// Keys held down move the camera for as long as they are held.
void fly(GLFWwindow* window, Camera& camera, float seconds) {
    auto held = [window](int a, int b) {
        return glfwGetKey(window, a) == GLFW_PRESS || glfwGetKey(window, b) == GLFW_PRESS;
    };
    const float step = FLY_SPEED * std::min(seconds, 0.1F);
    float forward = 0, right = 0, up = 0;
    if (held(GLFW_KEY_W, GLFW_KEY_UP)) forward += step;
    if (held(GLFW_KEY_S, GLFW_KEY_DOWN)) forward -= step;
    if (held(GLFW_KEY_D, GLFW_KEY_RIGHT)) right += step;
    if (held(GLFW_KEY_A, GLFW_KEY_LEFT)) right -= step;
    if (held(GLFW_KEY_SPACE, GLFW_KEY_E)) up += step;
    if (held(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_Q)) up -= step;
    if (forward != 0 || right != 0 || up != 0) camera.fly(forward, right, up);
}

Renderer& renderer_of(GLFWwindow* window) { return *static_cast<Renderer*>(glfwGetWindowUserPointer(window)); }

void install_input(GLFWwindow* window) {
    glfwSetFramebufferSizeCallback(window,
                                   [](GLFWwindow* w, int width, int height) { renderer_of(w).resized(width, height); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { renderer_of(w).redraw_requested = true; });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) { renderer_of(w).running = false; });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
        if (button != GLFW_MOUSE_BUTTON_LEFT) return;
        Renderer& r = renderer_of(w);
        r.dragging = action == GLFW_PRESS;
        glfwGetCursorPos(w, &r.last_x, &r.last_y);
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        Renderer& r = renderer_of(w);
        if (r.dragging) r.camera.orbit(static_cast<float>(x - r.last_x), static_cast<float>(y - r.last_y));
        r.last_x = x;
        r.last_y = y;
    });
    glfwSetScrollCallback(window,
                          [](GLFWwindow* w, double, double y) { renderer_of(w).camera.zoom(static_cast<float>(y)); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
        if (key == GLFW_KEY_HOME && action == GLFW_PRESS) renderer_of(w).camera.home();
    });
}

// Feeds the renderer and draws until the window is closed or the screenshot is taken.
Status show(const WindowRequest& request, Screenshot& screenshot, GLFWwindow* window, Renderer& renderer) {
    using Clock = std::chrono::steady_clock;
    SceneFeed& feed = *request.feed;
    std::vector<SceneMesh> ready;
    bool have_mesh = false;
    std::uint32_t frames_after_complete = 0;
    std::size_t frames_presented = 0;
    auto last_frame = Clock::now();
    FrameLog* log = request.frame_log;
    while (renderer.running) {
        const auto frame_start = Clock::now();
        if (renderer.redraw_requested) {
            glfwPollEvents();
        } else {
            // Nothing to draw (a hidden window): still keep the feed going.
            glfwWaitEventsTimeout(0.01);
        }
        if (const char* description = nullptr; glfwGetError(&description) != GLFW_NO_ERROR) {
            return wrap(Error(description != nullptr ? description : "unknown window system error"), "event loop");
        }
        if (!renderer.running) break;

        ready.clear();
        QUILL_TRY(feed.poll(FEED_BUDGET, ready));
        for (SceneMesh& mesh : ready) {
            have_mesh = have_mesh || !mesh.indices.empty() || !mesh.translucent_indices.empty();
            renderer.upload(mesh);
        }
        if (CameraPose pose; feed.take_home(pose)) renderer.camera.set_home(pose);
        const auto now = Clock::now();
        fly(window, renderer.camera, std::chrono::duration<float>(now - last_frame).count());
        last_frame = now;

        if (request.take_screenshot && feed.complete() && frames_after_complete >= request.frames) {
            screenshot = QUILL_TRY(renderer.capture());
            break;
        }
        if (renderer.redraw_requested) {
            renderer.redraw_requested = false;
            if (renderer.redraw()) {
                ++frames_presented;
                if (log != nullptr) {
                    log->frame_starts.push_back(frame_start);
                    if (have_mesh && !log->first_mesh_shown) log->first_mesh_shown = Clock::now();
                    if (feed.complete() && !log->frames_before_complete) {
                        log->frames_before_complete = frames_presented - 1;
                    }
                }
            }
        }
        // Counted whether or not the frame could be shown: a screenshot is drawn off screen,
        // so a hidden window does not hold it up.
        if (feed.complete()) ++frames_after_complete;
        wgpuInstanceProcessEvents(renderer.instance);
    }
    return {};
}

Status run_window(const WindowRequest& request, Screenshot& screenshot) {
    EventLoop loop;
    QUILL_TRY(loop.start());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    Window window(glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr));
    if (window.get() == nullptr) return wrap(Error(glfw_error()), "create window");

    // Declared before the GPU objects so that their release is quiet too.
    QuietGpuLog quiet;
    const X11Window native = x11_window(window.get());
    ErrorSink errors;
    auto gpu = QUILL_TRY(open_gpu(native, errors));

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window.get(), &width, &height);
    auto config =
        QUILL_TRY(default_configuration(gpu.surface.get(), gpu.adapter.get(), gpu.device.get(), width, height));
    const ScenePipelines pipelines = create_scene_pipelines(gpu.device.get(), config.format);
    // Errors in the shader or pipeline arrive through the error callback, not as null handles.
    wgpuInstanceProcessEvents(gpu.instance.get());
    if (!errors.first.empty()) {
        quiet.restore();
        return wrap(Error(errors.first), "create render pipeline");
    }
    if (!pipelines.complete()) return fail("create render pipeline");
    quiet.restore();
    fmt::print(stderr, "GPU adapter: {}\n", describe_adapter(gpu.adapter.get()));
    errors.drawing = true;

    Renderer renderer{
        .instance = gpu.instance.get(),
        .surface = gpu.surface.get(),
        .device = gpu.device.get(),
        .queue = gpu.queue.get(),
        .config = config,
        .pipeline = pipelines.pipeline.get(),
        .translucent_pipeline = pipelines.translucent_pipeline.get(),
        .uniforms = pipelines.uniforms.get(),
        .bind_group = pipelines.bind_group.get(),
        .translucent_bind_group = pipelines.translucent_bind_group.get(),
    };
    renderer.make_depth();
    renderer.native = native;
    // The surface would send a CPU adapter's every frame down the X socket.
    if (!draws_on_cpu(gpu.adapter.get()) || !renderer.make_shm_target()) {
        wgpuSurfaceConfigure(gpu.surface.get(), &renderer.config);
    }
    renderer.warm_up();
    glfwSetWindowUserPointer(window.get(), &renderer);
    install_input(window.get());
    QUILL_TRY(show(request, screenshot, window.get(), renderer));
    glfwSetWindowUserPointer(window.get(), nullptr);
    // The library's own messages while it shuts down stay quiet too (until `quiet` goes).
    quiet.silence();
    return {};
}

}  // namespace
}  // namespace quill::render

// The module's only exported symbol; its type is checked against what the loader expects.
extern "C" __attribute__((visibility("default"))) void quill_render_window_run(
    const quill::render::WindowRequest* request, quill::render::Screenshot* screenshot, quill::Status* result) {
    *result = quill::render::run_window(*request, *screenshot);
}
static_assert(std::is_same_v<decltype(&quill_render_window_run), quill::render::WindowEntry>);
