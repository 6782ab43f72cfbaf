#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "render/camera.hpp"
#include "render/gpu_resources.hpp"
#include "render/native_window.hpp"
#include "render/shm_present.hpp"
#include "render/window_scene.hpp"

namespace quill::render {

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

    // The depth texture, at the window's size.
    void make_depth();

    // The off-screen frame, its read-back buffer and the shared image, at the window's size.
    // False when shared memory cannot be used; the surface presents then.
    bool make_shm_target();

    // The window's framebuffer is now `width` x `height`.
    void resized(int width, int height);

    // Takes a piece of the scene to the GPU, in place of the one with its id.
    void upload(SceneMesh& mesh);

    // A software rasteriser compiles its shader variants at the first draw that needs them,
    // which would hold up the first frame with a column: one triangle each way round, opaque
    // and see-through, is drawn off screen before any column arrives.
    void warm_up();

    // Returns whether a frame was presented.
    bool redraw();

    // Draws one frame off screen at the window's size and reads it back.
    Result<Screenshot> capture();

private:
    void encode_scene(WGPUCommandEncoder encoder, WGPUTextureView target);

    void submit(CommandEncoder& encoder);

    // Copies `texture` (at the window's size) into `readback` and maps it for reading; the rows
    // are `row_bytes` apart. Null when the GPU could not.
    const std::uint8_t* read_back(CommandEncoder& encoder, WGPUTexture texture, WGPUBuffer readback,
                                  std::uint32_t row_bytes);

    bool bgra() const;

    // Draws off screen, reads the frame back and hands it to the X server in shared memory.
    bool redraw_shared();
};

}  // namespace quill::render
