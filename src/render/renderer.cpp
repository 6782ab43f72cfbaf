/*
 * Draws the uploaded meshes with WebGPU, either to the window surface or, while a ShmPresenter is
 * open, into an off-screen texture that is read back and copied into shared memory. encode_scene
 * records the one render pass that redraw, redraw_shared, capture and warm_up all use, against the
 * shared depth_view and uniform buffer. read_back copies a texture into a mappable buffer and
 * polls the instance until mapping completes or times out. The depth texture must match config's
 * size before any frame is encoded; resized keeps that true.
 */
#include "render/renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "render/gpu_device.hpp"

namespace quill::render {
namespace {

constexpr WGPUColor CLEAR_COLOR{0.1, 0.1, 0.12, 1.0};

// Set by read_back's map callback: done ends the polling loop and ok records success, so a timeout
// leaves both false.
struct MapRequest {
    bool done = false;
    bool ok = false;
};

}  // namespace

// The old view is released before its texture is replaced; every render pass attaches this depth
// texture, so it must match the colour target's size.
void Renderer::make_depth() {
    depth_view.reset();
    depth = create_texture(device, "depth", DEPTH_FORMAT, wgpu::TEXTURE_USAGE_RENDER_ATTACHMENT, config.width,
                           config.height);
    depth_view = TextureView(wgpuTextureCreateView(depth.get(), nullptr));
}

bool Renderer::make_shm_target() {
    // Views go before their textures and the presenter is reopened at the new size; on any failed
    // step shm is reset, and a null shm makes redraw present through the surface.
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
    // For a window 100 pixels wide, 400 bytes of pixels pad to 512 per row, so this buffer holds
    // 512 times the height.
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

void Renderer::resized(int width, int height) {
    // A minimised window reports 0 x 0; a surface cannot be empty.
    config.width = static_cast<std::uint32_t>(std::max(width, 1));
    config.height = static_cast<std::uint32_t>(std::max(height, 1));
    // Only a renderer already using shared memory rebuilds that target; with none, or when the
    // rebuild fails and clears shm, the surface is configured at the new size instead.
    const bool shared = shm != nullptr;
    if (!shared || !make_shm_target()) wgpuSurfaceConfigure(surface, &config);
    make_depth();
    redraw_requested = true;
}

void Renderer::upload(SceneMesh& mesh) {
    // A non-zero id replaces the mesh with that id; id 0 is never matched. The erase comes first,
    // so an empty mesh still removes its predecessor.
    if (mesh.id != 0) std::erase_if(meshes, [&mesh](const GpuMesh& m) { return m.id == mesh.id; });
    if (mesh.indices.empty() && mesh.translucent_indices.empty()) return;
    GpuMesh gpu;
    gpu.id = mesh.id;
    gpu.vertices = create_buffer(device, "scene vertices", wgpu::BUFFER_USAGE_VERTEX, mesh.vertices.data(),
                                 mesh.vertices.size() * sizeof(SceneVertex));
    if (!mesh.indices.empty()) {
        gpu.indices = create_buffer(device, "scene indices", wgpu::BUFFER_USAGE_INDEX, mesh.indices.data(),
                                    mesh.indices.size() * sizeof(std::uint32_t));
        // A failed index buffer drops the mesh, and as its predecessor is already erased, that
        // piece vanishes from the scene.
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
    // The box starts at the first vertex and widens over all of them; box_in_view tests it and
    // encode_scene sorts by its centre.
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
        // Written as count <= size - first so first + count cannot overflow: with 60 indices, 6
        // from 54 fits and 7 does not. One bad range discards them all and the mesh is drawn
        // whole.
        return r.first <= mesh.indices.size() && r.count <= mesh.indices.size() - r.first;
    });
    if (ranges_fit) gpu.ranges = std::move(mesh.ranges);
    if (gpu.vertices) meshes.push_back(std::move(gpu));
}

void Renderer::warm_up() {
    // The triangle sits at the camera focus so it is in view; its indices hold both windings and
    // are copied to the translucent list, so both pipelines draw it.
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
    // Removes the warm-up triangle together with every mesh uploaded so far.
    meshes.clear();
    // The first frame through shared memory touches its pages for the first time, which
    // costs as much again as a frame: one of the clear colour, before any column arrives.
    if (shm) redraw_shared();
}

bool Renderer::redraw() {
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

Result<Screenshot> Renderer::capture() {
    const std::uint32_t width = config.width;
    const std::uint32_t height = config.height;
    Texture target =
        create_texture(device, "screenshot", config.format,
                       wgpu::TEXTURE_USAGE_RENDER_ATTACHMENT | wgpu::TEXTURE_USAGE_COPY_SRC, width, height);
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
    // read_back submits the scene and the copy, then maps the buffer; rows arrive padded, so each
    // is copied out at width * 4 bytes.
    const std::uint8_t* bytes = read_back(encoder, target.get(), readback.get(), row_bytes);
    if (bytes == nullptr) return fail("read the screenshot back from the GPU");
    Screenshot shot{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = bytes + static_cast<std::size_t>(y) * row_bytes;
        std::uint8_t* out = shot.rgba.data() + static_cast<std::size_t>(y) * width * 4;
        std::memcpy(out, row, static_cast<std::size_t>(width) * 4);
        // For a BGRA format, swapping bytes 0 and 2 of each pixel gives the RGBA order a
        // Screenshot holds.
        if (bgra()) {
            for (std::uint32_t x = 0; x < width; ++x) std::swap(out[x * 4], out[x * 4 + 2]);
        }
    }
    wgpuBufferUnmap(readback.get());
    return shot;
}

void Renderer::encode_scene(WGPUCommandEncoder encoder, WGPUTextureView target) {
    // resized clamps config to at least 1 x 1, so after a resize the height here is never zero.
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
    // Squared distance orders the meshes as the true distance would, without a square root.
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
        // Each mesh's visibility is kept in in_view so the translucent loop reuses it; meshes
        // without opaque indices still get an entry.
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
            // Drawn ranges [0,60) and [60,90) merge into one call of 90 from 0; if [90,120) is
            // skipped and [120,150) drawn, the gap flushes that call and a new run starts at 120.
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
    // Walking down from the end gives farthest first, since meshes is sorted nearest first;
    // in_view[i] still matches because it was filled after the sort.
    for (std::size_t i = meshes.size(); i-- > 0;) {
        const auto it = meshes.begin() + static_cast<std::ptrdiff_t>(i);
        if (it->translucent_count == 0 || !in_view[i]) continue;
        wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, it->vertices.get(), 0, wgpu::WHOLE_SIZE);
        wgpuRenderPassEncoderSetIndexBuffer(pass.get(), it->translucent_indices.get(), wgpu::INDEX_FORMAT_UINT32, 0,
                                            wgpu::WHOLE_SIZE);
        wgpuRenderPassEncoderDrawIndexed(pass.get(), it->translucent_count, 1, 0, 0, 0);
    }
    wgpuRenderPassEncoderEnd(pass.get());
}

void Renderer::submit(CommandEncoder& encoder) {
    // Each encoder is finished and submitted once; it records nothing further after this.
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer submitted = commands.get();
    wgpuQueueSubmit(queue, 1, &submitted);
}

const std::uint8_t* Renderer::read_back(CommandEncoder& encoder, WGPUTexture texture, WGPUBuffer readback,
                                        std::uint32_t row_bytes) {
    // The size comes from config, so texture and readback must be made at the current window size,
    // with row_bytes already padded to 256.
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
        .callback =
            [](std::uint32_t status, WGPUStringView, void* userdata, void*) {
                auto* r = static_cast<MapRequest*>(userdata);
                r->ok = status == wgpu::MAP_ASYNC_SUCCESS;
                r->done = true;
            },
        .userdata1 = &request,
        .userdata2 = nullptr,
    };
    // The callback runs only from wgpuInstanceProcessEvents, which the loop below calls.
    wgpuBufferMapAsync(readback, wgpu::MAP_MODE_READ, 0, size, callback);
    // Polled closely: the frame waits for this.
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
    // Polls every 100 microseconds until the callback fires or REQUEST_TIMEOUT passes; on timeout
    // ok stays false and null is returned.
    while (!request.done && std::chrono::steady_clock::now() < deadline) {
        wgpuInstanceProcessEvents(instance);
        if (!request.done) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!request.ok) return nullptr;
    const auto* bytes = static_cast<const std::uint8_t*>(wgpuBufferGetConstMappedRange(readback, 0, size));
    // A null range is unmapped here, so the caller unmaps only after a successful read.
    if (bytes == nullptr) wgpuBufferUnmap(readback);
    return bytes;
}

bool Renderer::bgra() const {
    return config.format == wgpu::TEXTURE_FORMAT_BGRA8_UNORM || config.format == wgpu::TEXTURE_FORMAT_BGRA8_UNORM_SRGB;
}

bool Renderer::redraw_shared() {
    CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, nullptr));
    encode_scene(encoder.get(), frame_view.get());
    const std::uint8_t* bytes = read_back(encoder, frame.get(), frame_readback.get(), frame_row_bytes);
    if (bytes == nullptr) return false;
    const auto pixels = shm->pixels();
    // Only the overlap of frame and shared image is copied, so sizes that differ read or write
    // past neither; output rows advance by the image's own stride.
    const std::size_t row_pixels = std::min(config.width, shm->width());
    for (std::uint32_t y = 0; y < std::min(config.height, shm->height()); ++y) {
        const std::uint8_t* row = bytes + static_cast<std::size_t>(y) * frame_row_bytes;
        std::uint8_t* out = pixels.data() + static_cast<std::size_t>(y) * shm->stride();
        // A BGRA frame is copied as it is; any other format has bytes swapped per pixel below.
        if (bgra()) {
            std::memcpy(out, row, row_pixels * 4);
            continue;
        }
        for (std::size_t x = 0; x < row_pixels; ++x) {
            std::uint32_t rgba = 0;
            std::memcpy(&rgba, row + x * 4, 4);
            // Keeps the word's second and top bytes and swaps the lowest with the third:
            // 0x11223344 becomes 0x11443322.
            const std::uint32_t bgrx = (rgba & 0xFF00FF00U) | ((rgba & 0xFFU) << 16) | ((rgba >> 16) & 0xFFU);
            std::memcpy(out + x * 4, &bgrx, 4);
        }
    }
    wgpuBufferUnmap(frame_readback.get());
    // A failed present returns false and leaves redraw_requested as it was.
    if (!shm->present()) return false;
    redraw_requested = true;
    return true;
}
}  // namespace quill::render
