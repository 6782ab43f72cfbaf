#include "render/gpu_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "platform/try.hpp"

namespace quill::render {
namespace {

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
        .callback =
            [](std::uint32_t status, WGPUAdapter adapter, WGPUStringView, void* userdata, void*) {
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
                                      .callback = [](const WGPUDevice*, std::uint32_t, WGPUStringView, void*, void*) {},
                                      .userdata1 = nullptr,
                                      .userdata2 = nullptr},
        .uncaptured_error_callback_info = {.next = nullptr,
                                           .callback =
                                               [](const WGPUDevice*, std::uint32_t, WGPUStringView message,
                                                  void* userdata, void*) {
                                                   auto* sink = static_cast<ErrorSink*>(userdata);
                                                   if (sink->first.empty()) sink->first = to_string(message);
                                                   if (sink->drawing && !sink->reported) {
                                                       sink->reported = true;
                                                       fmt::print(stderr, "GPU error while drawing: {}\n",
                                                                  to_string(message));
                                                   }
                                               },
                                           .userdata1 = &errors,
                                           .userdata2 = nullptr},
    };
    DeviceRequest request;
    const WGPURequestDeviceCallbackInfo callback{
        .next = nullptr,
        .mode = wgpu::CALLBACK_MODE_ALLOW_PROCESS_EVENTS,
        .callback =
            [](std::uint32_t status, WGPUDevice device, WGPUStringView message, void* userdata, void*) {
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

}  // namespace

void QuietGpuLog::silence() {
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

void QuietGpuLog::restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
}

Result<GpuDevice> open_gpu(const X11Window& window, ErrorSink& errors) {
    GpuDevice gpu;
    gpu.instance = Instance(wgpuCreateInstance(nullptr));
    if (!gpu.instance) return fail("create GPU instance");
    const WGPUSurfaceSourceXlibWindow source{
        .chain = {.next = nullptr, .s_type = wgpu::STYPE_SURFACE_SOURCE_XLIB_WINDOW},
        .display = window.display,
        .window = window.window,
    };
    const WGPUSurfaceDescriptor surface_descriptor{.next = &source.chain, .label = NO_LABEL};
    gpu.surface = Surface(wgpuInstanceCreateSurface(gpu.instance.get(), &surface_descriptor));
    if (!gpu.surface) return fail("create GPU surface");

    gpu.adapter = QUILL_TRY(choose_adapter(gpu.instance.get(), gpu.surface.get()));
    gpu.device = QUILL_TRY(request_device(gpu.instance.get(), gpu.adapter.get(), errors));
    gpu.queue = Queue(wgpuDeviceGetQueue(gpu.device.get()));
    return gpu;
}

Result<WGPUSurfaceConfiguration> default_configuration(WGPUSurface surface, WGPUAdapter adapter, WGPUDevice device,
                                                       int width, int height) {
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
    std::ranges::replace_if(
        name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    if (kind == nullptr) return fmt::format("{} ({})", name, backend);
    return fmt::format("{} ({}, {})", name, backend, kind);
}

bool draws_on_cpu(WGPUAdapter adapter) {
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(adapter, &info) != wgpu::STATUS_SUCCESS) return false;
    const std::string name = to_string(info.device) + " " + to_string(info.description);
    const bool cpu = info.adapter_type == wgpu::ADAPTER_TYPE_CPU || name.find("llvmpipe") != std::string::npos ||
                     name.find("softpipe") != std::string::npos;
    wgpuAdapterInfoFreeMembers(info);
    return cpu;
}

}  // namespace quill::render
