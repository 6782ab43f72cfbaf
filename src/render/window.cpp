#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/core.h>

#include "platform/try.hpp"
#include "render/camera.hpp"
#include "render/native_window.hpp"
#include "render/scene_shader.hpp"
#include "render/shm_present.hpp"
#include "render/webgpu.hpp"
#include "render/window_scene.hpp"

namespace quill::render {
namespace {

constexpr const char* WINDOW_TITLE = "quill 1.21.1";
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 720;
constexpr WGPUColor CLEAR_COLOR{0.1, 0.1, 0.12, 1.0};
constexpr std::uint32_t DEPTH_FORMAT = wgpu::TEXTURE_FORMAT_DEPTH24_PLUS;
// Time each frame may give the feed (meshing, uploads, the network) before drawing.
constexpr auto FEED_BUDGET = std::chrono::milliseconds(8);
// Flying speed, in camera distances per second.
constexpr float FLY_SPEED = 0.8F;
// Adapter and device requests are answered within milliseconds; this only bounds a library
// that never answers.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(60);

WGPUStringView string_view(std::string_view text) { return {text.data(), text.size()}; }
constexpr WGPUStringView NO_LABEL{nullptr, wgpu::STRLEN};

std::string to_string(WGPUStringView text) {
    if (text.data == nullptr) return {};
    if (text.length == wgpu::STRLEN) return text.data;
    return {text.data, text.length};
}

// Owns one WebGPU object and releases it.
template <class T, void (*Release)(T)>
class Handle {
public:
    Handle() = default;
    explicit Handle(T raw) : raw_(raw) {}
    Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            raw_ = std::exchange(other.raw_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    T get() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    void reset() {
        if (raw_ != nullptr) Release(std::exchange(raw_, nullptr));
    }

private:
    T raw_ = nullptr;
};

using Instance = Handle<WGPUInstance, wgpuInstanceRelease>;
using Surface = Handle<WGPUSurface, wgpuSurfaceRelease>;
using Adapter = Handle<WGPUAdapter, wgpuAdapterRelease>;
using Device = Handle<WGPUDevice, wgpuDeviceRelease>;
using Queue = Handle<WGPUQueue, wgpuQueueRelease>;
using Buffer = Handle<WGPUBuffer, wgpuBufferRelease>;
using ShaderModule = Handle<WGPUShaderModule, wgpuShaderModuleRelease>;
using RenderPipeline = Handle<WGPURenderPipeline, wgpuRenderPipelineRelease>;
using Texture = Handle<WGPUTexture, wgpuTextureRelease>;
using TextureView = Handle<WGPUTextureView, wgpuTextureViewRelease>;
using CommandEncoder = Handle<WGPUCommandEncoder, wgpuCommandEncoderRelease>;
using CommandBuffer = Handle<WGPUCommandBuffer, wgpuCommandBufferRelease>;
using RenderPass = Handle<WGPURenderPassEncoder, wgpuRenderPassEncoderRelease>;
using BindGroup = Handle<WGPUBindGroup, wgpuBindGroupRelease>;
using BindGroupLayout = Handle<WGPUBindGroupLayout, wgpuBindGroupLayoutRelease>;

// The GPU library's own diagnostics (the Vulkan loader finding no driver on a machine without
// a GPU, back ends it tries and drops) are noise for a user; QUILL_GPU_LOG=1 shows them. While
// one of these is alive, standard error goes to /dev/null.
class QuietGpuLog {
public:
    QuietGpuLog() { silence(); }
    QuietGpuLog(const QuietGpuLog&) = delete;
    QuietGpuLog& operator=(const QuietGpuLog&) = delete;
    ~QuietGpuLog() { restore(); }

    void silence() {
        const char* wanted = std::getenv("QUILL_GPU_LOG");
        if (saved_ >= 0 || (wanted != nullptr && std::string_view(wanted) == "1")) return;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null_fd < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) {
            if (null_fd >= 0) ::close(null_fd);
            restore();
            return;
        }
        ::close(null_fd);
    }
    // Standard error back as it was, for messages of our own.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
};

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

// Pumps the instance's events until a request's callback has fired or the time is up.
template <class Request>
void wait_for(WGPUInstance instance, const Request& request) {
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
    while (!request.done && std::chrono::steady_clock::now() < deadline) {
        wgpuInstanceProcessEvents(instance);
        if (!request.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct AdapterRequest {
    bool done = false;
    Adapter adapter;
};

Adapter request_adapter(WGPUInstance instance, WGPUSurface surface, std::uint32_t backend,
                        std::uint32_t feature_level) {
    const WGPURequestAdapterOptions options{
        .next = nullptr,
        .feature_level = feature_level,
        .power_preference = 0,
        .force_fallback_adapter = 0,
        .backend_type = backend,
        .compatible_surface = surface,
    };
    AdapterRequest request;
    const WGPURequestAdapterCallbackInfo callback{
        .next = nullptr,
        .mode = wgpu::CALLBACK_MODE_ALLOW_PROCESS_EVENTS,
        .callback = [](std::uint32_t status, WGPUAdapter adapter, WGPUStringView, void* userdata,
                       void*) {
            auto* r = static_cast<AdapterRequest*>(userdata);
            if (status == wgpu::REQUEST_SUCCESS) r->adapter = Adapter(adapter);
            r->done = true;
        },
        .userdata1 = &request,
        .userdata2 = nullptr,
    };
    wgpuInstanceRequestAdapter(instance, &options, callback);
    wait_for(instance, request);
    return std::move(request.adapter);
}

std::uint32_t backend_of(WGPUAdapter adapter) {
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(adapter, &info) != wgpu::STATUS_SUCCESS) return wgpu::BACKEND_UNDEFINED;
    const std::uint32_t backend = info.backend_type;
    wgpuAdapterInfoFreeMembers(info);
    return backend;
}

// One line naming the adapter: "llvmpipe (LLVM 15.0.6, 256 bits) (OpenGL ES)".
std::string describe_adapter(WGPUAdapter adapter) {
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(adapter, &info) != wgpu::STATUS_SUCCESS) return "unknown adapter";
    std::string name = to_string(info.device);
    if (name.empty()) name = to_string(info.description);
    if (name.empty()) name = to_string(info.vendor);
    if (name.empty()) name = "unnamed adapter";
    const char* backend = "other back end";
    switch (info.backend_type) {
        case wgpu::BACKEND_VULKAN: backend = "Vulkan"; break;
        case wgpu::BACKEND_OPENGL: backend = "OpenGL"; break;
        case wgpu::BACKEND_OPENGLES: backend = "OpenGL ES"; break;
        default: break;
    }
    const char* kind = nullptr;
    switch (info.adapter_type) {
        case wgpu::ADAPTER_TYPE_DISCRETE_GPU: kind = "discrete GPU"; break;
        case wgpu::ADAPTER_TYPE_INTEGRATED_GPU: kind = "integrated GPU"; break;
        case wgpu::ADAPTER_TYPE_CPU: kind = "CPU"; break;
        default: break;
    }
    wgpuAdapterInfoFreeMembers(info);
    // Keep the line one line whatever the driver reports.
    std::ranges::replace_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    if (kind == nullptr) return fmt::format("{} ({})", name, backend);
    return fmt::format("{} ({}, {})", name, backend, kind);
}

// Whether the adapter draws on the CPU: reported as such, or Mesa's software rasterisers, which
// the OpenGL ES back end does not label.
bool draws_on_cpu(WGPUAdapter adapter) {
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(adapter, &info) != wgpu::STATUS_SUCCESS) return false;
    const std::string name = to_string(info.device) + " " + to_string(info.description);
    const bool cpu = info.adapter_type == wgpu::ADAPTER_TYPE_CPU || name.find("llvmpipe") != std::string::npos ||
                     name.find("softpipe") != std::string::npos;
    wgpuAdapterInfoFreeMembers(info);
    return cpu;
}

// The default choice first (a real GPU's Vulkan on a desktop). Without a GPU that yields the
// Null back end, which draws nothing, or nothing at all; OpenGL ES on Mesa's software
// rasteriser then works, at the core feature level or else the compatibility one.
Result<Adapter> choose_adapter(WGPUInstance instance, WGPUSurface surface) {
    const std::pair<std::uint32_t, std::uint32_t> attempts[] = {
        {wgpu::BACKEND_UNDEFINED, wgpu::FEATURE_LEVEL_CORE},
        {wgpu::BACKEND_OPENGLES, wgpu::FEATURE_LEVEL_CORE},
        {wgpu::BACKEND_OPENGLES, wgpu::FEATURE_LEVEL_COMPATIBILITY},
    };
    for (const auto& [backend, level] : attempts) {
        Adapter adapter = request_adapter(instance, surface, backend, level);
        if (adapter) {
            const std::uint32_t got = backend_of(adapter.get());
            if (got != wgpu::BACKEND_NULL && got != wgpu::BACKEND_UNDEFINED) return adapter;
        }
    }
    return fail("no suitable GPU adapter");
}

// GPU errors nobody asked for (shader, validation). The first one is kept for the set-up
// checks; ones raised while drawing are written to standard error once.
struct ErrorSink {
    std::string first;
    bool drawing = false;
    bool reported = false;
};

struct DeviceRequest {
    bool done = false;
    Device device;
    std::string message;
};

Result<Device> request_device(WGPUInstance instance, WGPUAdapter adapter, ErrorSink& errors) {
    const WGPUDeviceDescriptor descriptor{
        .next = nullptr,
        .label = NO_LABEL,
        .required_feature_count = 0,
        .required_features = nullptr,
        .required_limits = nullptr,
        .default_queue = {.next = nullptr, .label = NO_LABEL},
        // Releasing the device reports it lost with reason "destroyed"; nothing to do then.
        .device_lost_callback_info = {.next = nullptr,
                                      .mode = wgpu::CALLBACK_MODE_ALLOW_SPONTANEOUS,
                                      .callback = [](const WGPUDevice*, std::uint32_t,
                                                     WGPUStringView, void*, void*) {},
                                      .userdata1 = nullptr,
                                      .userdata2 = nullptr},
        .uncaptured_error_callback_info =
            {.next = nullptr,
             .callback =
                 [](const WGPUDevice*, std::uint32_t, WGPUStringView message, void* userdata,
                    void*) {
                     auto* sink = static_cast<ErrorSink*>(userdata);
                     if (sink->first.empty()) sink->first = to_string(message);
                     if (sink->drawing && !sink->reported) {
                         sink->reported = true;
                         fmt::print(stderr, "GPU error while drawing: {}\n", to_string(message));
                     }
                 },
             .userdata1 = &errors,
             .userdata2 = nullptr},
    };
    DeviceRequest request;
    const WGPURequestDeviceCallbackInfo callback{
        .next = nullptr,
        .mode = wgpu::CALLBACK_MODE_ALLOW_PROCESS_EVENTS,
        .callback = [](std::uint32_t status, WGPUDevice device, WGPUStringView message,
                       void* userdata, void*) {
            auto* r = static_cast<DeviceRequest*>(userdata);
            if (status == wgpu::REQUEST_SUCCESS) {
                r->device = Device(device);
            } else {
                r->message = to_string(message);
            }
            r->done = true;
        },
        .userdata1 = &request,
        .userdata2 = nullptr,
    };
    wgpuAdapterRequestDevice(adapter, &descriptor, callback);
    wait_for(instance, request);
    if (!request.device) {
        if (!request.done) request.message = "no answer from the GPU device request";
        if (request.message.empty()) request.message = "GPU device request failed";
        return wrap(Error(request.message), "request GPU device");
    }
    return std::move(request.device);
}

// The surface's default configuration for the adapter: its first format, FIFO presentation.
Result<WGPUSurfaceConfiguration> default_configuration(WGPUSurface surface, WGPUAdapter adapter,
                                                       WGPUDevice device, int width, int height) {
    WGPUSurfaceCapabilities caps{};
    if (wgpuSurfaceGetCapabilities(surface, adapter, &caps) != wgpu::STATUS_SUCCESS) {
        return fail("surface not supported by adapter");
    }
    const bool usable = caps.format_count > 0 && caps.present_mode_count > 0;
    const std::uint32_t format = usable ? caps.formats[0] : 0;
    wgpuSurfaceCapabilitiesFreeMembers(caps);
    if (!usable) return fail("surface not supported by adapter");
    return WGPUSurfaceConfiguration{
        .next = nullptr,
        .device = device,
        .format = format,
        .usage = wgpu::TEXTURE_USAGE_RENDER_ATTACHMENT,
        .width = static_cast<std::uint32_t>(std::max(width, 1)),
        .height = static_cast<std::uint32_t>(std::max(height, 1)),
        .view_format_count = 0,
        .view_formats = nullptr,
        .alpha_mode = wgpu::COMPOSITE_ALPHA_AUTO,
        .present_mode = wgpu::PRESENT_MODE_FIFO,
    };
}

Buffer create_buffer(WGPUDevice device, std::string_view label, WGPUFlags usage, const void* data,
                     std::size_t bytes) {
    const WGPUBufferDescriptor descriptor{
        .next = nullptr,
        .label = string_view(label),
        .usage = usage,
        .size = bytes,
        .mapped_at_creation = 1,
    };
    Buffer buffer(wgpuDeviceCreateBuffer(device, &descriptor));
    if (buffer && bytes > 0) {
        if (void* mapped = wgpuBufferGetMappedRange(buffer.get(), 0, bytes)) {
            std::memcpy(mapped, data, bytes);
        }
    }
    if (buffer) wgpuBufferUnmap(buffer.get());
    return buffer;
}

// Opaque faces write depth; see-through ones are blended over what is behind them and leave
// the depth as it was, so water drawn last never hides the ground under it.
RenderPipeline create_pipeline(WGPUDevice device, WGPUShaderModule shader, std::uint32_t format, bool translucent) {
    constexpr WGPUBlendState OVER{
        .color = {wgpu::BLEND_OPERATION_ADD, wgpu::BLEND_FACTOR_SRC_ALPHA, wgpu::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        .alpha = {wgpu::BLEND_OPERATION_ADD, wgpu::BLEND_FACTOR_ONE, wgpu::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
    };
    const WGPUVertexAttribute attributes[] = {
        {.next = nullptr, .format = wgpu::VERTEX_FORMAT_FLOAT32X3, .offset = 0, .shader_location = 0},
        {.next = nullptr, .format = wgpu::VERTEX_FORMAT_UNORM8X4, .offset = 12, .shader_location = 1},
    };
    const WGPUVertexBufferLayout layout{
        .next = nullptr,
        .step_mode = wgpu::VERTEX_STEP_MODE_VERTEX,
        .array_stride = sizeof(SceneVertex),
        .attribute_count = 2,
        .attributes = attributes,
    };
    const WGPUColorTargetState target{
        .next = nullptr,
        .format = format,
        .blend = translucent ? &OVER : nullptr,
        .write_mask = wgpu::COLOR_WRITE_MASK_ALL,
    };
    const WGPUFragmentState fragment{
        .next = nullptr,
        .module = shader,
        .entry_point = string_view("fs"),
        .constant_count = 0,
        .constants = nullptr,
        .target_count = 1,
        .targets = &target,
    };
    constexpr WGPUStencilFaceState KEEP{wgpu::COMPARE_ALWAYS, wgpu::STENCIL_OP_KEEP, wgpu::STENCIL_OP_KEEP,
                                        wgpu::STENCIL_OP_KEEP};
    const WGPUDepthStencilState depth{
        .next = nullptr,
        .format = DEPTH_FORMAT,
        .depth_write_enabled = translucent ? wgpu::OPTIONAL_BOOL_FALSE : wgpu::OPTIONAL_BOOL_TRUE,
        .depth_compare = wgpu::COMPARE_LESS,
        .stencil_front = KEEP,
        .stencil_back = KEEP,
        .stencil_read_mask = 0,
        .stencil_write_mask = 0,
        .depth_bias = 0,
        .depth_bias_slope_scale = 0,
        .depth_bias_clamp = 0,
    };
    const WGPURenderPipelineDescriptor descriptor{
        .next = nullptr,
        .label = string_view(translucent ? "scene translucent" : "scene"),
        .layout = nullptr,
        .vertex = {.next = nullptr,
                   .module = shader,
                   .entry_point = string_view("vs"),
                   .constant_count = 0,
                   .constants = nullptr,
                   .buffer_count = 1,
                   .buffers = &layout},
        .primitive = {.next = nullptr,
                      .topology = wgpu::TOPOLOGY_TRIANGLE_LIST,
                      .strip_index_format = wgpu::INDEX_FORMAT_UNDEFINED,
                      .front_face = wgpu::FRONT_FACE_CCW,
                      .cull_mode = wgpu::CULL_MODE_BACK,
                      .unclipped_depth = 0},
        .depth_stencil = &depth,
        .multisample = {.next = nullptr, .count = 1, .mask = 0xFFFFFFFF, .alpha_to_coverage_enabled = 0},
        .fragment = &fragment,
    };
    return RenderPipeline(wgpuDeviceCreateRenderPipeline(device, &descriptor));
}

Texture create_texture(WGPUDevice device, std::string_view label, std::uint32_t format, WGPUFlags usage,
                       std::uint32_t width, std::uint32_t height) {
    const WGPUTextureDescriptor descriptor{
        .next = nullptr,
        .label = string_view(label),
        .usage = usage,
        .dimension = wgpu::TEXTURE_DIMENSION_2D,
        .size = {width, height, 1},
        .format = format,
        .mip_level_count = 1,
        .sample_count = 1,
        .view_format_count = 0,
        .view_formats = nullptr,
    };
    return Texture(wgpuDeviceCreateTexture(device, &descriptor));
}

// One piece of the scene on the GPU.
struct GpuMesh {
    std::uint64_t id = 0;
    Buffer vertices;
    Buffer indices;
    std::uint32_t index_count = 0;
    Buffer translucent_indices;
    std::uint32_t translucent_count = 0;
    // Runs of the opaque indices that can be left out; empty when they are drawn whole.
    std::vector<DrawRange> ranges;
    Point3 low{};
    Point3 high{};
    Point3 centre{};
};

struct MapRequest {
    bool done = false;
    bool ok = false;
};

// The event handler's state for the life of the loop.
struct Renderer {
    WGPUInstance instance = nullptr;
    WGPUSurface surface = nullptr;
    WGPUDevice device = nullptr;
    WGPUQueue queue = nullptr;
    WGPUSurfaceConfiguration config{};
    WGPURenderPipeline pipeline = nullptr;
    WGPURenderPipeline translucent_pipeline = nullptr;
    WGPUBuffer uniforms = nullptr;
    WGPUBindGroup bind_group = nullptr;
    WGPUBindGroup translucent_bind_group = nullptr;
    Texture depth;
    TextureView depth_view;
    // On a CPU adapter frames are drawn off screen and shown through shared memory; these are
    // kept from frame to frame.
    X11Window native{};
    std::unique_ptr<ShmPresenter> shm;
    Texture frame;
    TextureView frame_view;
    Buffer frame_readback;
    std::uint32_t frame_row_bytes = 0;
    std::vector<GpuMesh> meshes;
    std::vector<bool> in_view;  // of `meshes`, for the frame being encoded
    Camera camera{CameraPose{}};
    bool redraw_requested = true;  // the first frame
    bool running = true;
    // Mouse drag state.
    bool dragging = false;
    double last_x = 0;
    double last_y = 0;

    void make_depth() {
        depth_view.reset();
        depth = create_texture(device, "depth", DEPTH_FORMAT, wgpu::TEXTURE_USAGE_RENDER_ATTACHMENT, config.width,
                               config.height);
        depth_view = TextureView(wgpuTextureCreateView(depth.get(), nullptr));
    }

    // The off-screen frame, its read-back buffer and the shared image, at the window's size.
    // False when shared memory cannot be used; the surface presents then.
    bool make_shm_target() {
        frame_view.reset();
        frame.reset();
        frame_readback.reset();
        shm.reset();
        shm = ShmPresenter::open(native, config.width, config.height);
        if (!shm) return false;
        frame = create_texture(device, "frame", config.format,
                               wgpu::TEXTURE_USAGE_RENDER_ATTACHMENT | wgpu::TEXTURE_USAGE_COPY_SRC, config.width,
                               config.height);
        if (frame) frame_view = TextureView(wgpuTextureCreateView(frame.get(), nullptr));
        // Rows of a texture copy are padded to 256 bytes.
        frame_row_bytes = (config.width * 4 + 255) / 256 * 256;
        const WGPUBufferDescriptor descriptor{
            .next = nullptr,
            .label = string_view("frame"),
            .usage = wgpu::BUFFER_USAGE_MAP_READ | wgpu::BUFFER_USAGE_COPY_DST,
            .size = static_cast<std::uint64_t>(frame_row_bytes) * config.height,
            .mapped_at_creation = 0,
        };
        frame_readback = Buffer(wgpuDeviceCreateBuffer(device, &descriptor));
        if (!frame || !frame_view || !frame_readback) {
            shm.reset();
            return false;
        }
        return true;
    }

    void resized(int width, int height) {
        // A minimised window reports 0 x 0; a surface cannot be empty.
        config.width = static_cast<std::uint32_t>(std::max(width, 1));
        config.height = static_cast<std::uint32_t>(std::max(height, 1));
        const bool shared = shm != nullptr;
        if (!shared || !make_shm_target()) wgpuSurfaceConfigure(surface, &config);
        make_depth();
        redraw_requested = true;
    }

    void upload(SceneMesh& mesh) {
        if (mesh.id != 0) std::erase_if(meshes, [&mesh](const GpuMesh& m) { return m.id == mesh.id; });
        if (mesh.indices.empty() && mesh.translucent_indices.empty()) return;
        GpuMesh gpu;
        gpu.id = mesh.id;
        gpu.vertices = create_buffer(device, "scene vertices", wgpu::BUFFER_USAGE_VERTEX, mesh.vertices.data(),
                                     mesh.vertices.size() * sizeof(SceneVertex));
        if (!mesh.indices.empty()) {
            gpu.indices = create_buffer(device, "scene indices", wgpu::BUFFER_USAGE_INDEX, mesh.indices.data(),
                                        mesh.indices.size() * sizeof(std::uint32_t));
            if (!gpu.indices) return;
            gpu.index_count = static_cast<std::uint32_t>(mesh.indices.size());
        }
        if (!mesh.translucent_indices.empty()) {
            gpu.translucent_indices =
                create_buffer(device, "scene translucent indices", wgpu::BUFFER_USAGE_INDEX,
                              mesh.translucent_indices.data(), mesh.translucent_indices.size() * sizeof(std::uint32_t));
            if (!gpu.translucent_indices) return;
            gpu.translucent_count = static_cast<std::uint32_t>(mesh.translucent_indices.size());
        }
        Point3 low{mesh.vertices[0].x, mesh.vertices[0].y, mesh.vertices[0].z};
        Point3 high = low;
        for (const SceneVertex& v : mesh.vertices) {
            low = {std::min(low[0], v.x), std::min(low[1], v.y), std::min(low[2], v.z)};
            high = {std::max(high[0], v.x), std::max(high[1], v.y), std::max(high[2], v.z)};
        }
        gpu.low = low;
        gpu.high = high;
        gpu.centre = {(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2};
        // Ranges are used only when they stay inside the index list.
        const bool ranges_fit = std::ranges::all_of(mesh.ranges, [&mesh](const DrawRange& r) {
            return r.first <= mesh.indices.size() && r.count <= mesh.indices.size() - r.first;
        });
        if (ranges_fit) gpu.ranges = std::move(mesh.ranges);
        if (gpu.vertices) meshes.push_back(std::move(gpu));
    }

    // A software rasteriser compiles its shader variants at the first draw that needs them,
    // which would hold up the first frame with a column: one triangle each way round, opaque
    // and see-through, is drawn off screen before any column arrives.
    void warm_up() {
        const Point3 f = camera.pose().focus;
        SceneMesh mesh;
        mesh.vertices = {{f[0] - 1, f[1], f[2] - 1, 0xFFFFFFFFU},
                         {f[0] + 1, f[1], f[2] - 1, 0xFFFFFFFFU},
                         {f[0], f[1], f[2] + 1, 0x80FFFFFFU}};
        mesh.indices = {0, 1, 2, 0, 2, 1};
        mesh.translucent_indices = mesh.indices;
        upload(mesh);
        Texture target = create_texture(device, "warm-up", config.format, wgpu::TEXTURE_USAGE_RENDER_ATTACHMENT,
                                         config.width, config.height);
        if (target) {
            TextureView view(wgpuTextureCreateView(target.get(), nullptr));
            CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, nullptr));
            encode_scene(encoder.get(), view.get());
            submit(encoder);
        }
        meshes.clear();
        // The first frame through shared memory touches its pages for the first time, which
        // costs as much again as a frame: one of the clear colour, before any column arrives.
        if (shm) redraw_shared();
    }

    void encode_scene(WGPUCommandEncoder encoder, WGPUTextureView target) {
        const float aspect = static_cast<float>(config.width) / static_cast<float>(config.height);
        const Mat4 view_projection = camera.view_projection(aspect);
        wgpuQueueWriteBuffer(queue, uniforms, 0, view_projection.data(), sizeof(view_projection));
        const WGPURenderPassColorAttachment attachment{
            .next = nullptr,
            .view = target,
            .depth_slice = wgpu::DEPTH_SLICE_UNDEFINED,
            .resolve_target = nullptr,
            .load_op = wgpu::LOAD_OP_CLEAR,
            .store_op = wgpu::STORE_OP_STORE,
            .clear_value = CLEAR_COLOR,
        };
        const WGPURenderPassDepthStencilAttachment depth_attachment{
            .next = nullptr,
            .view = depth_view.get(),
            .depth_load_op = wgpu::LOAD_OP_CLEAR,
            .depth_store_op = wgpu::STORE_OP_DISCARD,
            .depth_clear_value = 1.0F,
            .depth_read_only = 0,
            .stencil_load_op = wgpu::LOAD_OP_UNDEFINED,
            .stencil_store_op = wgpu::STORE_OP_UNDEFINED,
            .stencil_clear_value = 0,
            .stencil_read_only = 0,
        };
        const WGPURenderPassDescriptor pass_descriptor{
            .next = nullptr,
            .label = NO_LABEL,
            .color_attachment_count = 1,
            .color_attachments = &attachment,
            .depth_stencil_attachment = &depth_attachment,
            .occlusion_query_set = nullptr,
            .timestamp_writes = nullptr,
        };
        RenderPass pass(wgpuCommandEncoderBeginRenderPass(encoder, &pass_descriptor));
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, bind_group, 0, nullptr);
        // Nearest first, so that the depth test rejects what they hide before it is shaded.
        const Point3 eye = camera.eye();
        auto distance = [&eye](const GpuMesh& m) {
            const float dx = m.centre[0] - eye[0], dy = m.centre[1] - eye[1], dz = m.centre[2] - eye[2];
            return dx * dx + dy * dy + dz * dz;
        };
        std::ranges::sort(meshes, {}, distance);
        // Pieces out of view are left out, and so are the groups of faces that all face away:
        // a software rasteriser would shade every one of their vertices before culling them.
        in_view.assign(meshes.size(), false);
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            const GpuMesh& mesh = meshes[i];
            in_view[i] = box_in_view(view_projection, mesh.low, mesh.high);
            if (mesh.index_count == 0 || !in_view[i]) continue;
            wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, mesh.vertices.get(), 0, wgpu::WHOLE_SIZE);
            wgpuRenderPassEncoderSetIndexBuffer(pass.get(), mesh.indices.get(), wgpu::INDEX_FORMAT_UINT32, 0,
                                                wgpu::WHOLE_SIZE);
            if (mesh.ranges.empty()) {
                wgpuRenderPassEncoderDrawIndexed(pass.get(), mesh.index_count, 1, 0, 0, 0);
                continue;
            }
            // Neighbouring ranges that are drawn go in one call.
            std::uint32_t first = 0;
            std::uint32_t count = 0;
            for (const DrawRange& range : mesh.ranges) {
                const bool drawn = may_face_eye(range.direction, eye, range.low, range.high) &&
                                   box_in_view(view_projection, range.low, range.high);
                if (!drawn) continue;
                if (count != 0 && range.first != first + count) {
                    wgpuRenderPassEncoderDrawIndexed(pass.get(), count, 1, first, 0, 0);
                    count = 0;
                }
                if (count == 0) first = range.first;
                count += range.count;
            }
            if (count != 0) wgpuRenderPassEncoderDrawIndexed(pass.get(), count, 1, first, 0, 0);
        }
        // Then what is seen through, farthest first, over all that is solid.
        wgpuRenderPassEncoderSetPipeline(pass.get(), translucent_pipeline);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, translucent_bind_group, 0, nullptr);
        for (std::size_t i = meshes.size(); i-- > 0;) {
            const auto it = meshes.begin() + static_cast<std::ptrdiff_t>(i);
            if (it->translucent_count == 0 || !in_view[i]) continue;
            wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, it->vertices.get(), 0, wgpu::WHOLE_SIZE);
            wgpuRenderPassEncoderSetIndexBuffer(pass.get(), it->translucent_indices.get(), wgpu::INDEX_FORMAT_UINT32,
                                                0, wgpu::WHOLE_SIZE);
            wgpuRenderPassEncoderDrawIndexed(pass.get(), it->translucent_count, 1, 0, 0, 0);
        }
        wgpuRenderPassEncoderEnd(pass.get());
    }

    void submit(CommandEncoder& encoder) {
        CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), nullptr));
        const WGPUCommandBuffer submitted = commands.get();
        wgpuQueueSubmit(queue, 1, &submitted);
    }

    // Copies `texture` (at the window's size) into `readback` and maps it for reading; the rows
    // are `row_bytes` apart. Null when the GPU could not.
    const std::uint8_t* read_back(CommandEncoder& encoder, WGPUTexture texture, WGPUBuffer readback,
                                  std::uint32_t row_bytes) {
        const std::uint64_t size = static_cast<std::uint64_t>(row_bytes) * config.height;
        const WGPUTexelCopyTextureInfo source{
            .texture = texture, .mip_level = 0, .origin = {0, 0, 0}, .aspect = wgpu::TEXTURE_ASPECT_ALL};
        const WGPUTexelCopyBufferInfo destination{
            .layout = {.offset = 0, .bytes_per_row = row_bytes, .rows_per_image = config.height}, .buffer = readback};
        const WGPUExtent3D extent{config.width, config.height, 1};
        wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent);
        submit(encoder);

        MapRequest request;
        const WGPUBufferMapCallbackInfo callback{
            .next = nullptr,
            .mode = wgpu::CALLBACK_MODE_ALLOW_PROCESS_EVENTS,
            .callback = [](std::uint32_t status, WGPUStringView, void* userdata, void*) {
                auto* r = static_cast<MapRequest*>(userdata);
                r->ok = status == wgpu::MAP_ASYNC_SUCCESS;
                r->done = true;
            },
            .userdata1 = &request,
            .userdata2 = nullptr,
        };
        wgpuBufferMapAsync(readback, wgpu::MAP_MODE_READ, 0, size, callback);
        // Polled closely: the frame waits for this.
        const auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
        while (!request.done && std::chrono::steady_clock::now() < deadline) {
            wgpuInstanceProcessEvents(instance);
            if (!request.done) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!request.ok) return nullptr;
        const auto* bytes = static_cast<const std::uint8_t*>(wgpuBufferGetConstMappedRange(readback, 0, size));
        if (bytes == nullptr) wgpuBufferUnmap(readback);
        return bytes;
    }

    bool bgra() const {
        return config.format == wgpu::TEXTURE_FORMAT_BGRA8_UNORM ||
               config.format == wgpu::TEXTURE_FORMAT_BGRA8_UNORM_SRGB;
    }

    // Draws off screen, reads the frame back and hands it to the X server in shared memory.
    bool redraw_shared() {
        CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, nullptr));
        encode_scene(encoder.get(), frame_view.get());
        const std::uint8_t* bytes = read_back(encoder, frame.get(), frame_readback.get(), frame_row_bytes);
        if (bytes == nullptr) return false;
        const auto pixels = shm->pixels();
        const std::size_t row_pixels = std::min(config.width, shm->width());
        for (std::uint32_t y = 0; y < std::min(config.height, shm->height()); ++y) {
            const std::uint8_t* row = bytes + static_cast<std::size_t>(y) * frame_row_bytes;
            std::uint8_t* out = pixels.data() + static_cast<std::size_t>(y) * shm->stride();
            if (bgra()) {
                std::memcpy(out, row, row_pixels * 4);
                continue;
            }
            for (std::size_t x = 0; x < row_pixels; ++x) {
                std::uint32_t rgba = 0;
                std::memcpy(&rgba, row + x * 4, 4);
                const std::uint32_t bgrx = (rgba & 0xFF00FF00U) | ((rgba & 0xFFU) << 16) | ((rgba >> 16) & 0xFFU);
                std::memcpy(out + x * 4, &bgrx, 4);
            }
        }
        wgpuBufferUnmap(frame_readback.get());
        if (!shm->present()) return false;
        redraw_requested = true;
        return true;
    }

    // Returns whether a frame was presented.
    bool redraw() {
        if (shm) return redraw_shared();
        WGPUSurfaceTexture current{};
        wgpuSurfaceGetCurrentTexture(surface, &current);
        Texture texture(current.texture);
        if (current.status != wgpu::SURFACE_TEXTURE_SUCCESS_OPTIMAL &&
            current.status != wgpu::SURFACE_TEXTURE_SUCCESS_SUBOPTIMAL) {
            return false;  // skipped; the next resize or expose asks for a frame again
        }
        TextureView view(wgpuTextureCreateView(texture.get(), nullptr));
        CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, nullptr));
        encode_scene(encoder.get(), view.get());
        submit(encoder);
        wgpuSurfacePresent(surface);
        redraw_requested = true;  // FIFO presentation paces the loop
        return true;
    }

    // Draws one frame off screen at the window's size and reads it back.
    Result<Screenshot> capture() {
        const std::uint32_t width = config.width;
        const std::uint32_t height = config.height;
        Texture target = create_texture(device, "screenshot", config.format,
                                        wgpu::TEXTURE_USAGE_RENDER_ATTACHMENT | wgpu::TEXTURE_USAGE_COPY_SRC, width,
                                        height);
        TextureView view(wgpuTextureCreateView(target.get(), nullptr));
        // Rows of a texture copy are padded to 256 bytes.
        const std::uint32_t row_bytes = (width * 4 + 255) / 256 * 256;
        const std::uint64_t size = static_cast<std::uint64_t>(row_bytes) * height;
        const WGPUBufferDescriptor descriptor{
            .next = nullptr,
            .label = string_view("screenshot"),
            .usage = wgpu::BUFFER_USAGE_MAP_READ | wgpu::BUFFER_USAGE_COPY_DST,
            .size = size,
            .mapped_at_creation = 0,
        };
        Buffer readback(wgpuDeviceCreateBuffer(device, &descriptor));
        if (!target || !view || !readback) return fail("create screenshot target");

        CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, nullptr));
        encode_scene(encoder.get(), view.get());
        const std::uint8_t* bytes = read_back(encoder, target.get(), readback.get(), row_bytes);
        if (bytes == nullptr) return fail("read the screenshot back from the GPU");
        Screenshot shot{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = bytes + static_cast<std::size_t>(y) * row_bytes;
            std::uint8_t* out = shot.rgba.data() + static_cast<std::size_t>(y) * width * 4;
            std::memcpy(out, row, static_cast<std::size_t>(width) * 4);
            if (bgra()) {
                for (std::uint32_t x = 0; x < width; ++x) std::swap(out[x * 4], out[x * 4 + 2]);
            }
        }
        wgpuBufferUnmap(readback.get());
        return shot;
    }

    // Keys held down move the camera for as long as they are held.
    void fly(GLFWwindow* window, float seconds) {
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
};

Renderer& renderer_of(GLFWwindow* window) {
    return *static_cast<Renderer*>(glfwGetWindowUserPointer(window));
}

void install_input(GLFWwindow* window) {
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        renderer_of(w).resized(width, height);
    });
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
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double y) {
        renderer_of(w).camera.zoom(static_cast<float>(y));
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
        if (key == GLFW_KEY_HOME && action == GLFW_PRESS) renderer_of(w).camera.home();
    });
}

Status run_window(const WindowRequest& request, Screenshot& screenshot) {
    using Clock = std::chrono::steady_clock;
    EventLoop loop;
    QUILL_TRY(loop.start());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    Window window(glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr));
    if (window.get() == nullptr) return wrap(Error(glfw_error()), "create window");

    // Declared before the GPU objects so that their release is quiet too.
    QuietGpuLog quiet;
    Instance instance(wgpuCreateInstance(nullptr));
    if (!instance) return fail("create GPU instance");
    const X11Window native = x11_window(window.get());
    const WGPUSurfaceSourceXlibWindow source{
        .chain = {.next = nullptr, .s_type = wgpu::STYPE_SURFACE_SOURCE_XLIB_WINDOW},
        .display = native.display,
        .window = native.window,
    };
    const WGPUSurfaceDescriptor surface_descriptor{.next = &source.chain, .label = NO_LABEL};
    Surface surface(wgpuInstanceCreateSurface(instance.get(), &surface_descriptor));
    if (!surface) return fail("create GPU surface");

    auto adapter = QUILL_TRY(choose_adapter(instance.get(), surface.get()));
    ErrorSink errors;
    auto device = QUILL_TRY(request_device(instance.get(), adapter.get(), errors));
    Queue queue(wgpuDeviceGetQueue(device.get()));

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window.get(), &width, &height);
    auto config = QUILL_TRY(default_configuration(surface.get(), adapter.get(), device.get(), width, height));

    const WGPUShaderSourceWGSL wgsl{
        .chain = {.next = nullptr, .s_type = wgpu::STYPE_SHADER_SOURCE_WGSL},
        .code = string_view(SCENE_SHADER),
    };
    const WGPUShaderModuleDescriptor shader_descriptor{.next = &wgsl.chain, .label = string_view("scene")};
    ShaderModule shader(wgpuDeviceCreateShaderModule(device.get(), &shader_descriptor));
    RenderPipeline pipeline = create_pipeline(device.get(), shader.get(), config.format, false);
    RenderPipeline translucent_pipeline = create_pipeline(device.get(), shader.get(), config.format, true);
    const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Buffer uniforms = create_buffer(device.get(), "camera", wgpu::BUFFER_USAGE_UNIFORM | wgpu::BUFFER_USAGE_COPY_DST,
                                    identity.data(), sizeof(identity));
    const WGPUBindGroupEntry entry{.next = nullptr,
                                   .binding = 0,
                                   .buffer = uniforms.get(),
                                   .offset = 0,
                                   .size = sizeof(Mat4),
                                   .sampler = nullptr,
                                   .texture_view = nullptr};
    // Each pipeline's layout is derived from the shader, and bind groups are not shared between
    // derived layouts: one group (over the same camera buffer) per pipeline.
    auto bind_camera = [&](const RenderPipeline& for_pipeline) {
        BindGroupLayout layout(for_pipeline ? wgpuRenderPipelineGetBindGroupLayout(for_pipeline.get(), 0) : nullptr);
        const WGPUBindGroupDescriptor group_descriptor{
            .next = nullptr, .label = NO_LABEL, .layout = layout.get(), .entry_count = 1, .entries = &entry};
        return BindGroup(layout ? wgpuDeviceCreateBindGroup(device.get(), &group_descriptor) : nullptr);
    };
    BindGroup bind_group = bind_camera(pipeline);
    BindGroup translucent_bind_group = bind_camera(translucent_pipeline);
    // Errors in the shader or pipeline arrive through the error callback, not as null handles.
    wgpuInstanceProcessEvents(instance.get());
    if (!errors.first.empty()) {
        quiet.restore();
        return wrap(Error(errors.first), "create render pipeline");
    }
    if (!uniforms || !pipeline || !bind_group || !translucent_pipeline || !translucent_bind_group) {
        return fail("create render pipeline");
    }
    quiet.restore();
    fmt::print(stderr, "GPU adapter: {}\n", describe_adapter(adapter.get()));
    errors.drawing = true;

    Renderer renderer{
        .instance = instance.get(),
        .surface = surface.get(),
        .device = device.get(),
        .queue = queue.get(),
        .config = config,
        .pipeline = pipeline.get(),
        .translucent_pipeline = translucent_pipeline.get(),
        .uniforms = uniforms.get(),
        .bind_group = bind_group.get(),
        .translucent_bind_group = translucent_bind_group.get(),
    };
    renderer.make_depth();
    renderer.native = native;
    // The surface would send a CPU adapter's every frame down the X socket.
    if (!draws_on_cpu(adapter.get()) || !renderer.make_shm_target()) {
        wgpuSurfaceConfigure(surface.get(), &renderer.config);
    }
    renderer.warm_up();
    glfwSetWindowUserPointer(window.get(), &renderer);
    install_input(window.get());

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
            return wrap(Error(description != nullptr ? description : "unknown window system error"),
                        "event loop");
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
        renderer.fly(window.get(), std::chrono::duration<float>(now - last_frame).count());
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
        wgpuInstanceProcessEvents(instance.get());
    }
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
