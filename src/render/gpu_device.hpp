#pragma once

#include <chrono>
#include <string>

#include "platform/error.hpp"
#include "render/gpu_resources.hpp"
#include "render/native_window.hpp"

// Choosing the GPU for the render window: the library's instance, the surface on the window,
// the adapter and its device.
namespace quill::render {

// Adapter and device requests are answered within milliseconds; this only bounds a library
// that never answers.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(60);

// The GPU library's own diagnostics (the Vulkan loader finding no driver on a machine without
// a GPU, back ends it tries and drops) are noise for a user; QUILL_GPU_LOG=1 shows them. While
// one of these is alive, standard error goes to /dev/null.
class QuietGpuLog {
public:
    QuietGpuLog() { silence(); }
    QuietGpuLog(const QuietGpuLog&) = delete;
    QuietGpuLog& operator=(const QuietGpuLog&) = delete;
    ~QuietGpuLog() { restore(); }

    void silence();
    // Standard error back as it was, for messages of our own.
    void restore();

private:
    int saved_ = -1;
};

// GPU errors nobody asked for (shader, validation). The first one is kept for the set-up
// checks; ones raised while drawing are written to standard error once.
struct ErrorSink {
    std::string first;
    bool drawing = false;
    bool reported = false;
};

// The GPU behind a window, released in the reverse order of this list.
struct GpuDevice {
    Instance instance;
    Surface surface;
    Adapter adapter;
    Device device;
    Queue queue;
};

// Makes a surface on `window` and picks an adapter and a device for it. The device reports
// its uncaptured errors to `errors`, which must outlive it.
Result<GpuDevice> open_gpu(const X11Window& window, ErrorSink& errors);

// The surface's default configuration for the adapter: its first format, FIFO presentation.
Result<WGPUSurfaceConfiguration> default_configuration(WGPUSurface surface, WGPUAdapter adapter, WGPUDevice device,
                                                       int width, int height);

// One line naming the adapter: "llvmpipe (LLVM 15.0.6, 256 bits) (OpenGL ES)".
std::string describe_adapter(WGPUAdapter adapter);

// Whether the adapter draws on the CPU: reported as such, or Mesa's software rasterisers, which
// the OpenGL ES back end does not label.
bool draws_on_cpu(WGPUAdapter adapter);

}  // namespace quill::render
