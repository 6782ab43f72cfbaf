#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "render/webgpu.hpp"

// WebGPU objects for the render window module: owning handles, and the buffers, textures and
// pipelines the scene is drawn with.
namespace quill::render {

constexpr std::uint32_t DEPTH_FORMAT = wgpu::TEXTURE_FORMAT_DEPTH24_PLUS;

inline WGPUStringView string_view(std::string_view text) { return {text.data(), text.size()}; }
constexpr WGPUStringView NO_LABEL{nullptr, wgpu::STRLEN};

inline std::string to_string(WGPUStringView text) {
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

// A buffer holding `bytes` bytes of `data`, written at creation. Null when the GPU refuses it.
Buffer create_buffer(WGPUDevice device, std::string_view label, WGPUFlags usage, const void* data, std::size_t bytes);

Texture create_texture(WGPUDevice device, std::string_view label, std::uint32_t format, WGPUFlags usage,
                       std::uint32_t width, std::uint32_t height);

// What every frame is drawn with: the scene's pipelines (opaque, then see-through), the
// camera's uniform buffer and a bind group over it for each pipeline.
struct ScenePipelines {
    ShaderModule shader;
    RenderPipeline pipeline;
    RenderPipeline translucent_pipeline;
    Buffer uniforms;
    BindGroup bind_group;
    BindGroup translucent_bind_group;

    bool complete() const {
        return uniforms && pipeline && bind_group && translucent_pipeline && translucent_bind_group;
    }
};

// Errors in the shader or a pipeline are not seen here: they arrive through the device's
// error callback.
ScenePipelines create_scene_pipelines(WGPUDevice device, std::uint32_t format);

}  // namespace quill::render
