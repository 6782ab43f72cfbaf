/*
 * Builds the GPU objects the scene is drawn with. create_scene_pipelines compiles the WGSL shader
 * once and derives an opaque and a see-through pipeline from it through create_pipeline. It then
 * writes an identity matrix into a camera uniform buffer through create_buffer and binds that
 * buffer once for each pipeline. Every object comes back in an owning handle, and later steps
 * still run when an earlier handle is null, so callers check ScenePipelines::complete().
 * create_texture makes a plain 2D texture with one mip level and one sample.
 */
#include "render/gpu_resources.hpp"

#include <cstring>

#include "render/camera.hpp"
#include "render/scene_shader.hpp"
#include "render/window_scene.hpp"

namespace quill::render {
namespace {

// Opaque faces write depth; see-through ones are blended over what is behind them and leave
// the depth as it was, so water drawn last never hides the ground under it.
RenderPipeline create_pipeline(WGPUDevice device, WGPUShaderModule shader, std::uint32_t format, bool translucent) {
    // Colour becomes src * srcAlpha + dst * (1 - srcAlpha). For example, a face with alpha 0.6
    // keeps 40% of the colour already behind it, while the stored alpha accumulates coverage.
    constexpr WGPUBlendState OVER{
        .color = {wgpu::BLEND_OPERATION_ADD, wgpu::BLEND_FACTOR_SRC_ALPHA, wgpu::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        .alpha = {wgpu::BLEND_OPERATION_ADD, wgpu::BLEND_FACTOR_ONE, wgpu::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
    };
    // Position is three floats at byte 0, and colour is four normalised bytes right after those 12
    // bytes. SceneVertex, whose size is the stride, must lay its fields out at these same offsets.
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
    // The stencil is unused: both masks are 0 and every operation keeps the value.
    constexpr WGPUStencilFaceState KEEP{wgpu::COMPARE_ALWAYS, wgpu::STENCIL_OP_KEEP, wgpu::STENCIL_OP_KEEP,
                                        wgpu::STENCIL_OP_KEEP};
    // LESS draws a fragment only when it is nearer than the stored depth. Because translucent
    // faces do not write depth, a see-through face never hides another one behind it.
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
    // A null layout makes the library derive it from the shader, which is why each pipeline needs
    // its own bind group. Faces wound counter-clockwise are fronts, and back faces are culled, so
    // the winding of the mesh's corners decides which side is drawn.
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

}  // namespace

// Mapping at creation lets the contents be written directly, without a queue or a staging copy.
Buffer create_buffer(WGPUDevice device, std::string_view label, WGPUFlags usage, const void* data, std::size_t bytes) {
    const WGPUBufferDescriptor descriptor{
        .next = nullptr,
        .label = string_view(label),
        .usage = usage,
        .size = bytes,
        .mapped_at_creation = 1,
    };
    Buffer buffer(wgpuDeviceCreateBuffer(device, &descriptor));
    if (buffer && bytes > 0) {
        // When no range can be mapped, the copy is skipped and the buffer is still unmapped and
        // returned.
        if (void* mapped = wgpuBufferGetMappedRange(buffer.get(), 0, bytes)) {
            std::memcpy(mapped, data, bytes);
        }
    }
    // The buffer is unmapped even when bytes is 0, since it was mapped at creation and must be
    // unmapped before the GPU can use it.
    if (buffer) wgpuBufferUnmap(buffer.get());
    return buffer;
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

ScenePipelines create_scene_pipelines(WGPUDevice device, std::uint32_t format) {
    ScenePipelines out;
    const WGPUShaderSourceWGSL wgsl{
        .chain = {.next = nullptr, .s_type = wgpu::STYPE_SHADER_SOURCE_WGSL},
        .code = string_view(SCENE_SHADER),
    };
    const WGPUShaderModuleDescriptor shader_descriptor{.next = &wgsl.chain, .label = string_view("scene")};
    // Both pipelines below share this module. When the WGSL is rejected, the error goes to the
    // device's error callback rather than stopping these steps.
    out.shader = ShaderModule(wgpuDeviceCreateShaderModule(device, &shader_descriptor));
    out.pipeline = create_pipeline(device, out.shader.get(), format, false);
    out.translucent_pipeline = create_pipeline(device, out.shader.get(), format, true);
    // The camera starts as the identity, so a frame drawn before any camera update still has a
    // valid transform.
    const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    out.uniforms = create_buffer(device, "camera", wgpu::BUFFER_USAGE_UNIFORM | wgpu::BUFFER_USAGE_COPY_DST,
                                 identity.data(), sizeof(identity));
    const WGPUBindGroupEntry entry{.next = nullptr,
                                   .binding = 0,
                                   .buffer = out.uniforms.get(),
                                   .offset = 0,
                                   .size = sizeof(Mat4),
                                   .sampler = nullptr,
                                   .texture_view = nullptr};
    // Each pipeline's layout is derived from the shader, and bind groups are not shared between
    // derived layouts: one group (over the same camera buffer) per pipeline.
    auto bind_camera = [&](const RenderPipeline& for_pipeline) {
        // A pipeline that failed gives no layout, and no layout gives a null bind group, which
        // complete() then reports.
        BindGroupLayout layout(for_pipeline ? wgpuRenderPipelineGetBindGroupLayout(for_pipeline.get(), 0) : nullptr);
        const WGPUBindGroupDescriptor group_descriptor{
            .next = nullptr, .label = NO_LABEL, .layout = layout.get(), .entry_count = 1, .entries = &entry};
        return BindGroup(layout ? wgpuDeviceCreateBindGroup(device, &group_descriptor) : nullptr);
    };
    out.bind_group = bind_camera(out.pipeline);
    out.translucent_bind_group = bind_camera(out.translucent_pipeline);
    return out;
}

}  // namespace quill::render
