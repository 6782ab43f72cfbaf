#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/core.h>

#include "render/mesh_shader.hpp"
#include "render/native_window.hpp"
#include "render/vertices.hpp"
#include "render/webgpu.hpp"
#include "render/window_scene.hpp"

namespace quill::render {
namespace {

constexpr const char* WINDOW_TITLE = "quill 1.21.1";
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 720;
constexpr WGPUColor CLEAR_COLOR{0.1, 0.1, 0.12, 1.0};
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

RenderPipeline create_pipeline(WGPUDevice device, WGPUShaderModule shader, std::uint32_t format) {
    const WGPUVertexAttribute attributes[] = {
        {.next = nullptr, .format = wgpu::VERTEX_FORMAT_FLOAT32X3, .offset = 0, .shader_location = 0},
        {.next = nullptr, .format = wgpu::VERTEX_FORMAT_FLOAT32X3, .offset = 12, .shader_location = 1},
    };
    const WGPUVertexBufferLayout layout{
        .next = nullptr,
        .step_mode = wgpu::VERTEX_STEP_MODE_VERTEX,
        .array_stride = VERTEX_STRIDE,
        .attribute_count = 2,
        .attributes = attributes,
    };
    const WGPUColorTargetState target{
        .next = nullptr,
        .format = format,
        .blend = nullptr,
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
    const WGPURenderPipelineDescriptor descriptor{
        .next = nullptr,
        .label = string_view("mesh"),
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
        .depth_stencil = nullptr,
        .multisample = {.next = nullptr, .count = 1, .mask = 0xFFFFFFFF, .alpha_to_coverage_enabled = 0},
        .fragment = &fragment,
    };
    return RenderPipeline(wgpuDeviceCreateRenderPipeline(device, &descriptor));
}

// The event handler's state for the life of the loop.
struct Renderer {
    WGPUSurface surface = nullptr;
    WGPUDevice device = nullptr;
    WGPUQueue queue = nullptr;
    WGPUSurfaceConfiguration config{};
    WGPURenderPipeline pipeline = nullptr;
    WGPUBuffer vertices = nullptr;
    WGPUBuffer indices = nullptr;
    std::uint32_t index_count = 0;
    bool redraw_requested = true;  // the first frame
    bool running = true;

    void resized(int width, int height) {
        // A minimised window reports 0 x 0; a surface cannot be empty.
        config.width = static_cast<std::uint32_t>(std::max(width, 1));
        config.height = static_cast<std::uint32_t>(std::max(height, 1));
        wgpuSurfaceConfigure(surface, &config);
        redraw_requested = true;
    }

    void redraw() {
        WGPUSurfaceTexture current{};
        wgpuSurfaceGetCurrentTexture(surface, &current);
        Texture texture(current.texture);
        if (current.status != wgpu::SURFACE_TEXTURE_SUCCESS_OPTIMAL &&
            current.status != wgpu::SURFACE_TEXTURE_SUCCESS_SUBOPTIMAL) {
            return;  // skipped; the next resize asks for a frame again
        }
        TextureView view(wgpuTextureCreateView(texture.get(), nullptr));
        CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, nullptr));
        const WGPURenderPassColorAttachment attachment{
            .next = nullptr,
            .view = view.get(),
            .depth_slice = wgpu::DEPTH_SLICE_UNDEFINED,
            .resolve_target = nullptr,
            .load_op = wgpu::LOAD_OP_CLEAR,
            .store_op = wgpu::STORE_OP_STORE,
            .clear_value = CLEAR_COLOR,
        };
        const WGPURenderPassDescriptor pass_descriptor{
            .next = nullptr,
            .label = NO_LABEL,
            .color_attachment_count = 1,
            .color_attachments = &attachment,
            .depth_stencil_attachment = nullptr,
            .occlusion_query_set = nullptr,
            .timestamp_writes = nullptr,
        };
        RenderPass pass(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_descriptor));
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline);
        wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, vertices, 0, wgpu::WHOLE_SIZE);
        wgpuRenderPassEncoderSetIndexBuffer(pass.get(), indices, wgpu::INDEX_FORMAT_UINT32, 0,
                                            wgpu::WHOLE_SIZE);
        wgpuRenderPassEncoderDrawIndexed(pass.get(), index_count, 1, 0, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
        CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), nullptr));
        const WGPUCommandBuffer submitted = commands.get();
        wgpuQueueSubmit(queue, 1, &submitted);
        wgpuSurfacePresent(surface);
        redraw_requested = true;  // FIFO presentation paces the loop
    }
};

Renderer& renderer_of(GLFWwindow* window) {
    return *static_cast<Renderer*>(glfwGetWindowUserPointer(window));
}

Status run_window(WindowScene& scene) {
    EventLoop loop;
    if (auto started = loop.start(); !started) return started;
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    Window window(glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr));
    if (window.get() == nullptr) return wrap(Error(glfw_error()), "create window");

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

    auto adapter = choose_adapter(instance.get(), surface.get());
    if (!adapter) return fail(adapter.error());
    ErrorSink errors;
    auto device = request_device(instance.get(), adapter->get(), errors);
    if (!device) return fail(device.error());
    Queue queue(wgpuDeviceGetQueue(device->get()));

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window.get(), &width, &height);
    auto config = default_configuration(surface.get(), adapter->get(), device->get(), width, height);
    if (!config) return fail(config.error());
    wgpuSurfaceConfigure(surface.get(), &*config);

    Buffer vertices = create_buffer(device->get(), "mesh vertices", wgpu::BUFFER_USAGE_VERTEX,
                                    scene.vertices.data(), scene.vertices.size() * sizeof(float));
    Buffer indices = create_buffer(device->get(), "mesh indices", wgpu::BUFFER_USAGE_INDEX,
                                   scene.indices.data(), scene.indices.size() * sizeof(std::uint32_t));
    const auto index_count = static_cast<std::uint32_t>(scene.indices.size());
    scene = {};

    const WGPUShaderSourceWGSL wgsl{
        .chain = {.next = nullptr, .s_type = wgpu::STYPE_SHADER_SOURCE_WGSL},
        .code = string_view(MESH_SHADER),
    };
    const WGPUShaderModuleDescriptor shader_descriptor{.next = &wgsl.chain, .label = string_view("mesh")};
    ShaderModule shader(wgpuDeviceCreateShaderModule(device->get(), &shader_descriptor));
    RenderPipeline pipeline = create_pipeline(device->get(), shader.get(), config->format);
    // Errors in the shader or pipeline arrive through the error callback, not as null handles.
    wgpuInstanceProcessEvents(instance.get());
    if (!errors.first.empty()) return wrap(Error(errors.first), "create render pipeline");
    if (!vertices || !indices || !pipeline) return fail("create render pipeline");
    errors.drawing = true;

    Renderer renderer{
        .surface = surface.get(),
        .device = device->get(),
        .queue = queue.get(),
        .config = *config,
        .pipeline = pipeline.get(),
        .vertices = vertices.get(),
        .indices = indices.get(),
        .index_count = index_count,
    };
    glfwSetWindowUserPointer(window.get(), &renderer);
    glfwSetFramebufferSizeCallback(window.get(), [](GLFWwindow* w, int width, int height) {
        renderer_of(w).resized(width, height);
    });
    glfwSetWindowRefreshCallback(window.get(), [](GLFWwindow* w) {
        renderer_of(w).redraw_requested = true;
    });
    glfwSetWindowCloseCallback(window.get(), [](GLFWwindow* w) { renderer_of(w).running = false; });

    while (renderer.running) {
        if (renderer.redraw_requested) {
            glfwPollEvents();
        } else {
            glfwWaitEvents();
        }
        if (const char* description = nullptr; glfwGetError(&description) != GLFW_NO_ERROR) {
            return wrap(Error(description != nullptr ? description : "unknown window system error"),
                        "event loop");
        }
        if (!renderer.running) break;
        if (renderer.redraw_requested) {
            renderer.redraw_requested = false;
            renderer.redraw();
        }
        wgpuInstanceProcessEvents(instance.get());
    }
    return {};
}

}  // namespace
}  // namespace quill::render

// The module's only exported symbol; its type is checked against what the loader expects.
extern "C" __attribute__((visibility("default"))) void quill_render_window_run(quill::render::WindowScene* scene,
                                                                              quill::Status* result) {
    *result = quill::render::run_window(*scene);
}
static_assert(std::is_same_v<decltype(&quill_render_window_run), quill::render::WindowEntry>);
