/*
 * Declares the WebGPU handle types, descriptor structs and entry points that the window code
 * calls, and gives names to the enum and flag values it passes. Handles are opaque pointers that
 * the wgpu* functions create and release. Descriptors are plain structs that the caller fills and
 * the library reads during the call. Extension structs, such as the WGSL source and the Xlib
 * surface source, begin with a WGPUChainedStruct and are linked from a descriptor's next pointer,
 * tagged by an STYPE_ value. Asynchronous requests take a callback-info struct by value, return a
 * WGPUFuture and deliver their result to the callback.
 */
#pragma once

// The part of the WebGPU C API (webgpu.h, as built into the Dawn library the project ships)
// that the render window uses. The library comes without a header, so the declarations are
// our own, written from its ABI: enums are 32-bit, flags 64-bit, field orders as below.
// Only the window module includes this.

#include <cstddef>
#include <cstdint>

extern "C" {

using WGPUInstance = struct WGPUInstanceImpl*;
using WGPUAdapter = struct WGPUAdapterImpl*;
using WGPUDevice = struct WGPUDeviceImpl*;
using WGPUQueue = struct WGPUQueueImpl*;
using WGPUSurface = struct WGPUSurfaceImpl*;
using WGPUBuffer = struct WGPUBufferImpl*;
using WGPUShaderModule = struct WGPUShaderModuleImpl*;
using WGPUPipelineLayout = struct WGPUPipelineLayoutImpl*;
using WGPURenderPipeline = struct WGPURenderPipelineImpl*;
using WGPUTexture = struct WGPUTextureImpl*;
using WGPUTextureView = struct WGPUTextureViewImpl*;
using WGPUCommandEncoder = struct WGPUCommandEncoderImpl*;
using WGPUCommandBuffer = struct WGPUCommandBufferImpl*;
using WGPURenderPassEncoder = struct WGPURenderPassEncoderImpl*;
using WGPUBindGroup = struct WGPUBindGroupImpl*;
using WGPUBindGroupLayout = struct WGPUBindGroupLayoutImpl*;

using WGPUFlags = std::uint64_t;
using WGPUBool = std::uint32_t;

// Placed first in each extension struct here. next links to the following struct, and null ends
// the chain. s_type is one of the STYPE_ values and tells the library how to read the rest of the
// struct.
struct WGPUChainedStruct {
    const WGPUChainedStruct* next;
    std::uint32_t s_type;
};

// Strings carry an explicit length. A length of STRLEN marks data as null-terminated, so a C
// literal can be passed without counting it.
struct WGPUStringView {
    const char* data;
    std::size_t length;
};

// Identifies an operation started by a request or map call; its outcome arrives through the
// matching callback, not through this value.
struct WGPUFuture {
    std::uint64_t id;
};

// Chained from a WGPUSurfaceDescriptor to make a surface for an X11 window. chain.s_type must be
// STYPE_SURFACE_SOURCE_XLIB_WINDOW, display is the Xlib Display pointer, and window is the X
// window id widened to 64 bits.
struct WGPUSurfaceSourceXlibWindow {
    WGPUChainedStruct chain;
    void* display;
    std::uint64_t window;
};

// Holds only a label; the platform source that the surface is made from goes through next.
struct WGPUSurfaceDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
};

// feature_level takes a FEATURE_LEVEL_ value and backend_type a BACKEND_ value, where
// BACKEND_UNDEFINED leaves the choice to the library. A non-null compatible_surface limits the
// choice to adapters that can present to that surface.
struct WGPURequestAdapterOptions {
    const WGPUChainedStruct* next;
    std::uint32_t feature_level;
    std::uint32_t power_preference;
    WGPUBool force_fallback_adapter;
    std::uint32_t backend_type;
    WGPUSurface compatible_surface;
};

using WGPURequestAdapterCallback = void (*)(std::uint32_t status, WGPUAdapter adapter, WGPUStringView message,
                                            void* userdata1, void* userdata2);
// mode decides when the callback may run. With CALLBACK_MODE_ALLOW_PROCESS_EVENTS it runs only
// inside wgpuInstanceProcessEvents; with CALLBACK_MODE_ALLOW_SPONTANEOUS it may run at any time on
// any thread. userdata1 and userdata2 are handed back to the callback unchanged.
struct WGPURequestAdapterCallbackInfo {
    const WGPUChainedStruct* next;
    std::uint32_t mode;
    WGPURequestAdapterCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPURequestDeviceCallback = void (*)(std::uint32_t status, WGPUDevice device, WGPUStringView message,
                                           void* userdata1, void* userdata2);
// Same layout as the adapter callback info. The device passed to the callback is only usable when
// status is REQUEST_SUCCESS.
struct WGPURequestDeviceCallbackInfo {
    const WGPUChainedStruct* next;
    std::uint32_t mode;
    WGPURequestDeviceCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPUDeviceLostCallback = void (*)(const WGPUDevice* device, std::uint32_t reason, WGPUStringView message,
                                        void* userdata1, void* userdata2);
// The lost-device callback receives a pointer to the device handle rather than the handle itself.
struct WGPUDeviceLostCallbackInfo {
    const WGPUChainedStruct* next;
    std::uint32_t mode;
    WGPUDeviceLostCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPUUncapturedErrorCallback = void (*)(const WGPUDevice* device, std::uint32_t type, WGPUStringView message,
                                             void* userdata1, void* userdata2);
// Unlike the other callback infos, this one has no mode field, so callback comes directly after
// next. Shifting either field would misplace both user data pointers.
struct WGPUUncapturedErrorCallbackInfo {
    const WGPUChainedStruct* next;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
};

// Filled by wgpuAdapterGetInfo. Its string views point into memory that wgpuAdapterInfoFreeMembers
// releases, so copy them before freeing if they are kept. backend_type and adapter_type hold
// BACKEND_ and ADAPTER_TYPE_ values.
struct WGPUAdapterInfo {
    WGPUChainedStruct* next;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    std::uint32_t backend_type;
    std::uint32_t adapter_type;
    std::uint32_t vendor_id;
    std::uint32_t device_id;
    std::uint32_t subgroup_min_size;
    std::uint32_t subgroup_max_size;
};

struct WGPUQueueDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
};

// Passed to wgpuAdapterRequestDevice. The lost and uncaptured-error callback infos are embedded by
// value, so they are fixed when the device is requested.
struct WGPUDeviceDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
    std::size_t required_feature_count;
    const std::uint32_t* required_features;
    const void* required_limits;  // null: the default limits
    WGPUQueueDescriptor default_queue;
    WGPUDeviceLostCallbackInfo device_lost_callback_info;
    WGPUUncapturedErrorCallbackInfo uncaptured_error_callback_info;
};

// Filled by wgpuSurfaceGetCapabilities. Each count and pointer pair lists the supported values, in
// memory released by wgpuSurfaceCapabilitiesFreeMembers. The format given to wgpuSurfaceConfigure
// should be one of those in formats.
struct WGPUSurfaceCapabilities {
    WGPUChainedStruct* next;
    WGPUFlags usages;
    std::size_t format_count;
    const std::uint32_t* formats;
    std::size_t present_mode_count;
    const std::uint32_t* present_modes;
    std::size_t alpha_mode_count;
    const std::uint32_t* alpha_modes;
};

// Applied with wgpuSurfaceConfigure before any texture is taken from the surface. present_mode
// takes a PRESENT_MODE_ value and alpha_mode a COMPOSITE_ALPHA_ value.
struct WGPUSurfaceConfiguration {
    const WGPUChainedStruct* next;
    WGPUDevice device;
    std::uint32_t format;
    WGPUFlags usage;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t view_format_count;
    const std::uint32_t* view_formats;
    std::uint32_t alpha_mode;
    std::uint32_t present_mode;
};

// Written by wgpuSurfaceGetCurrentTexture. texture is only usable when status is
// SURFACE_TEXTURE_SUCCESS_OPTIMAL or SURFACE_TEXTURE_SUCCESS_SUBOPTIMAL.
struct WGPUSurfaceTexture {
    WGPUChainedStruct* next;
    WGPUTexture texture;
    std::uint32_t status;
};

// usage combines BUFFER_USAGE_ flags. A buffer mapped for reading may pair MAP_READ only with
// COPY_DST. A nonzero mapped_at_creation lets data be written through wgpuBufferGetMappedRange
// before the first wgpuBufferUnmap.
struct WGPUBufferDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
    WGPUFlags usage;
    std::uint64_t size;
    WGPUBool mapped_at_creation;
};

// Chained from a WGPUShaderModuleDescriptor with s_type STYPE_SHADER_SOURCE_WGSL. code can use the
// source's real length, or STRLEN if the text is null-terminated.
struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
};

struct WGPUShaderModuleDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
};

// offset is the attribute's byte offset within one vertex, and shader_location is the @location it
// feeds. For example, a FLOAT32X3 position at offset 0 followed by a UNORM8X4 colour at offset 12
// gives a 16-byte vertex.
struct WGPUVertexAttribute {
    const WGPUChainedStruct* next;
    std::uint32_t format;
    std::uint64_t offset;
    std::uint32_t shader_location;
};

// array_stride is the byte distance from one vertex to the next, such as VERTEX_STRIDE.
// VERTEX_STEP_MODE_VERTEX advances once per vertex rather than once per instance.
struct WGPUVertexBufferLayout {
    const WGPUChainedStruct* next;
    std::uint32_t step_mode;
    std::uint64_t array_stride;
    std::size_t attribute_count;
    const WGPUVertexAttribute* attributes;
};

// entry_point names the shader function to run, such as "vs"; constants may be null when
// constant_count is 0.
struct WGPUVertexState {
    const WGPUChainedStruct* next;
    WGPUShaderModule module;
    WGPUStringView entry_point;
    std::size_t constant_count;
    const void* constants;
    std::size_t buffer_count;
    const WGPUVertexBufferLayout* buffers;
};

// With TOPOLOGY_TRIANGLE_LIST, strip_index_format stays INDEX_FORMAT_UNDEFINED. FRONT_FACE_CCW
// together with CULL_MODE_BACK drops triangles whose corners run clockwise on screen.
struct WGPUPrimitiveState {
    const WGPUChainedStruct* next;
    std::uint32_t topology;
    std::uint32_t strip_index_format;
    std::uint32_t front_face;
    std::uint32_t cull_mode;
    WGPUBool unclipped_depth;
};

// count is samples per pixel. A count of 1 with mask 0xFFFFFFFF and alpha to coverage off means no
// multisampling.
struct WGPUMultisampleState {
    const WGPUChainedStruct* next;
    std::uint32_t count;
    std::uint32_t mask;
    WGPUBool alpha_to_coverage_enabled;
};

struct WGPUBlendComponent {
    std::uint32_t operation;
    std::uint32_t src_factor;
    std::uint32_t dst_factor;
};

// Colour and alpha are each blended as source times src_factor, combined by operation with
// destination times dst_factor. For example, ADD with SRC_ALPHA and ONE_MINUS_SRC_ALPHA at alpha
// 0.25 keeps three quarters of what lies behind.
struct WGPUBlendState {
    WGPUBlendComponent color;
    WGPUBlendComponent alpha;
};

// write_mask COLOR_WRITE_MASK_ALL writes all four channels.
struct WGPUColorTargetState {
    const WGPUChainedStruct* next;
    std::uint32_t format;
    const WGPUBlendState* blend;  // null: no blending
    WGPUFlags write_mask;
};

struct WGPUFragmentState {
    const WGPUChainedStruct* next;
    WGPUShaderModule module;
    WGPUStringView entry_point;
    std::size_t constant_count;
    const void* constants;
    std::size_t target_count;
    const WGPUColorTargetState* targets;
};

// depth_stencil points at a WGPUDepthStencilState, or is null to draw without a depth test.
struct WGPURenderPipelineDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
    WGPUPipelineLayout layout;  // null: derived from the shader
    WGPUVertexState vertex;
    WGPUPrimitiveState primitive;
    const void* depth_stencil;
    WGPUMultisampleState multisample;
    const WGPUFragmentState* fragment;
};

// Used as a clear colour, in doubles from 0 to 1 for normalised formats.
struct WGPUColor {
    double r, g, b, a;
};

// depth_slice must be DEPTH_SLICE_UNDEFINED for 2D views. LOAD_OP_CLEAR fills the target with
// clear_value before drawing, and STORE_OP_STORE keeps the result. resolve_target stays null
// without multisampling.
struct WGPURenderPassColorAttachment {
    const WGPUChainedStruct* next;
    WGPUTextureView view;
    std::uint32_t depth_slice;
    WGPUTextureView resolve_target;
    std::uint32_t load_op;
    std::uint32_t store_op;
    WGPUColor clear_value;
};

// depth_stencil_attachment points at a WGPURenderPassDepthStencilAttachment, or is null. Setting
// the query set and timestamp pointers to null skips them.
struct WGPURenderPassDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
    std::size_t color_attachment_count;
    const WGPURenderPassColorAttachment* color_attachments;
    const void* depth_stencil_attachment;
    const void* occlusion_query_set;
    const void* timestamp_writes;
};

struct WGPUExtent3D {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t depth_or_array_layers;
};

struct WGPUOrigin3D {
    std::uint32_t x, y, z;
};

// A single 2D image has depth_or_array_layers 1. A depth texture used alongside a colour target in
// one pass must have the same width and height as that target.
struct WGPUTextureDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
    WGPUFlags usage;
    std::uint32_t dimension;
    WGPUExtent3D size;
    std::uint32_t format;
    std::uint32_t mip_level_count;
    std::uint32_t sample_count;
    std::size_t view_format_count;
    const std::uint32_t* view_formats;
};

struct WGPUStencilFaceState {
    std::uint32_t compare;
    std::uint32_t fail_op;
    std::uint32_t depth_fail_op;
    std::uint32_t pass_op;
};

// COMPARE_LESS keeps a fragment only if it is nearer than the stored depth. Stencil faces set to
// COMPARE_ALWAYS and STENCIL_OP_KEEP leave the stencil untouched.
struct WGPUDepthStencilState {
    const WGPUChainedStruct* next;
    std::uint32_t format;
    std::uint32_t depth_write_enabled;  // an optional bool: 0 false, 1 true, 2 undefined
    std::uint32_t depth_compare;
    WGPUStencilFaceState stencil_front;
    WGPUStencilFaceState stencil_back;
    std::uint32_t stencil_read_mask;
    std::uint32_t stencil_write_mask;
    std::int32_t depth_bias;
    float depth_bias_slope_scale;
    float depth_bias_clamp;
};

// For a format without stencil, the stencil load and store ops stay at their undefined value 0. A
// depth_clear_value of 1.0 starts every pixel at the farthest depth, so COMPARE_LESS lets the
// first fragment through.
struct WGPURenderPassDepthStencilAttachment {
    const WGPUChainedStruct* next;
    WGPUTextureView view;
    std::uint32_t depth_load_op;
    std::uint32_t depth_store_op;
    float depth_clear_value;
    WGPUBool depth_read_only;
    std::uint32_t stencil_load_op;
    std::uint32_t stencil_store_op;
    std::uint32_t stencil_clear_value;
    WGPUBool stencil_read_only;
};

// Each entry sets exactly one of buffer, sampler or texture_view. For a buffer, size WHOLE_SIZE
// binds from offset to the buffer's end.
struct WGPUBindGroupEntry {
    const WGPUChainedStruct* next;
    std::uint32_t binding;
    WGPUBuffer buffer;
    std::uint64_t offset;
    std::uint64_t size;
    void* sampler;
    WGPUTextureView texture_view;
};

// layout can come from wgpuRenderPipelineGetBindGroupLayout. Each entry's binding must match an
// @binding in that group of the shader.
struct WGPUBindGroupDescriptor {
    const WGPUChainedStruct* next;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    std::size_t entry_count;
    const WGPUBindGroupEntry* entries;
};

struct WGPUTexelCopyTextureInfo {
    WGPUTexture texture;
    std::uint32_t mip_level;
    WGPUOrigin3D origin;
    std::uint32_t aspect;
};

// For copies from a texture into a buffer, bytes_per_row must be a multiple of 256. For example,
// 100 pixels of 4 bytes is 400 bytes, padded to 512.
struct WGPUTexelCopyBufferLayout {
    std::uint64_t offset;
    std::uint32_t bytes_per_row;
    std::uint32_t rows_per_image;
};

struct WGPUTexelCopyBufferInfo {
    WGPUTexelCopyBufferLayout layout;
    WGPUBuffer buffer;
};

using WGPUBufferMapCallback = void (*)(std::uint32_t status, WGPUStringView message, void* userdata1, void* userdata2);
// Used with wgpuBufferMapAsync. The mapped range may be read only once the callback reports
// MAP_ASYNC_SUCCESS.
struct WGPUBufferMapCallbackInfo {
    const WGPUChainedStruct* next;
    std::uint32_t mode;
    WGPUBufferMapCallback callback;
    void* userdata1;
    void* userdata2;
};

WGPUInstance wgpuCreateInstance(const void* descriptor);
void wgpuInstanceRelease(WGPUInstance instance);
// Runs the callbacks registered with CALLBACK_MODE_ALLOW_PROCESS_EVENTS. To wait for such a
// request, call this in a loop until its callback has fired.
void wgpuInstanceProcessEvents(WGPUInstance instance);
WGPUSurface wgpuInstanceCreateSurface(WGPUInstance instance, const WGPUSurfaceDescriptor* descriptor);
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                                      WGPURequestAdapterCallbackInfo callback_info);

std::uint32_t wgpuAdapterGetInfo(WGPUAdapter adapter, WGPUAdapterInfo* info);
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo info);
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor,
                                    WGPURequestDeviceCallbackInfo callback_info);
void wgpuAdapterRelease(WGPUAdapter adapter);

WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice device, const WGPUBufferDescriptor* descriptor);
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice device, const WGPUShaderModuleDescriptor* descriptor);
WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice device, const WGPURenderPipelineDescriptor* descriptor);
WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice device, const void* descriptor);
WGPUTexture wgpuDeviceCreateTexture(WGPUDevice device, const WGPUTextureDescriptor* descriptor);
WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice device, const WGPUBindGroupDescriptor* descriptor);
void wgpuDeviceRelease(WGPUDevice device);

WGPUBindGroupLayout wgpuRenderPipelineGetBindGroupLayout(WGPURenderPipeline pipeline, std::uint32_t index);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout layout);
void wgpuBindGroupRelease(WGPUBindGroup group);
void wgpuQueueWriteBuffer(WGPUQueue queue, WGPUBuffer buffer, std::uint64_t offset, const void* data, std::size_t size);
void wgpuCommandEncoderCopyTextureToBuffer(WGPUCommandEncoder encoder, const WGPUTexelCopyTextureInfo* source,
                                           const WGPUTexelCopyBufferInfo* destination, const WGPUExtent3D* copy_size);
WGPUFuture wgpuBufferMapAsync(WGPUBuffer buffer, WGPUFlags mode, std::size_t offset, std::size_t size,
                              WGPUBufferMapCallbackInfo callback_info);
// For a buffer mapped with MAP_MODE_READ; the pointer stays valid until wgpuBufferUnmap.
const void* wgpuBufferGetConstMappedRange(WGPUBuffer buffer, std::size_t offset, std::size_t size);
void wgpuRenderPassEncoderSetBindGroup(WGPURenderPassEncoder pass, std::uint32_t index, WGPUBindGroup group,
                                       std::size_t dynamic_offset_count, const std::uint32_t* dynamic_offsets);

std::uint32_t wgpuSurfaceGetCapabilities(WGPUSurface surface, WGPUAdapter adapter,
                                         WGPUSurfaceCapabilities* capabilities);
void wgpuSurfaceCapabilitiesFreeMembers(WGPUSurfaceCapabilities capabilities);
void wgpuSurfaceConfigure(WGPUSurface surface, const WGPUSurfaceConfiguration* config);
// The texture it yields is drawn to, then shown with wgpuSurfacePresent.
void wgpuSurfaceGetCurrentTexture(WGPUSurface surface, WGPUSurfaceTexture* surface_texture);
void wgpuSurfacePresent(WGPUSurface surface);
void wgpuSurfaceRelease(WGPUSurface surface);

void* wgpuBufferGetMappedRange(WGPUBuffer buffer, std::size_t offset, std::size_t size);
void wgpuBufferUnmap(WGPUBuffer buffer);
void wgpuBufferRelease(WGPUBuffer buffer);

void wgpuShaderModuleRelease(WGPUShaderModule module);
void wgpuRenderPipelineRelease(WGPURenderPipeline pipeline);
// Each command buffer comes from wgpuCommandEncoderFinish.
void wgpuQueueSubmit(WGPUQueue queue, std::size_t command_count, const WGPUCommandBuffer* commands);
void wgpuQueueRelease(WGPUQueue queue);

WGPUTextureView wgpuTextureCreateView(WGPUTexture texture, const void* descriptor);
void wgpuTextureRelease(WGPUTexture texture);
void wgpuTextureViewRelease(WGPUTextureView view);

WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder encoder,
                                                        const WGPURenderPassDescriptor* descriptor);
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder encoder, const void* descriptor);
void wgpuCommandEncoderRelease(WGPUCommandEncoder encoder);
void wgpuCommandBufferRelease(WGPUCommandBuffer commands);

void wgpuRenderPassEncoderSetPipeline(WGPURenderPassEncoder pass, WGPURenderPipeline pipeline);
void wgpuRenderPassEncoderSetVertexBuffer(WGPURenderPassEncoder pass, std::uint32_t slot, WGPUBuffer buffer,
                                          std::uint64_t offset, std::uint64_t size);
void wgpuRenderPassEncoderSetIndexBuffer(WGPURenderPassEncoder pass, WGPUBuffer buffer, std::uint32_t format,
                                         std::uint64_t offset, std::uint64_t size);
// base_vertex is added to every index before the vertex is fetched.
void wgpuRenderPassEncoderDrawIndexed(WGPURenderPassEncoder pass, std::uint32_t index_count,
                                      std::uint32_t instance_count, std::uint32_t first_index, std::int32_t base_vertex,
                                      std::uint32_t first_instance);
void wgpuRenderPassEncoderEnd(WGPURenderPassEncoder pass);
void wgpuRenderPassEncoderRelease(WGPURenderPassEncoder pass);

}  // extern "C"

namespace quill::render::wgpu {

// s_type tags for the chained extension structs.
inline constexpr std::uint32_t STYPE_SHADER_SOURCE_WGSL = 2;
inline constexpr std::uint32_t STYPE_SURFACE_SOURCE_XLIB_WINDOW = 6;

inline constexpr std::uint32_t CALLBACK_MODE_ALLOW_PROCESS_EVENTS = 2;
inline constexpr std::uint32_t CALLBACK_MODE_ALLOW_SPONTANEOUS = 3;
inline constexpr std::uint32_t STATUS_SUCCESS = 1;
inline constexpr std::uint32_t REQUEST_SUCCESS = 1;

// Enum values that the library compares as exact numbers. They are not contiguous, so every value
// used must match the library's own.
inline constexpr std::uint32_t BACKEND_UNDEFINED = 0;
inline constexpr std::uint32_t BACKEND_NULL = 1;
inline constexpr std::uint32_t BACKEND_VULKAN = 6;
inline constexpr std::uint32_t BACKEND_OPENGL = 7;
inline constexpr std::uint32_t BACKEND_OPENGLES = 8;
inline constexpr std::uint32_t ADAPTER_TYPE_DISCRETE_GPU = 1;
inline constexpr std::uint32_t ADAPTER_TYPE_INTEGRATED_GPU = 2;
inline constexpr std::uint32_t ADAPTER_TYPE_CPU = 3;
inline constexpr std::uint32_t FEATURE_LEVEL_COMPATIBILITY = 1;
inline constexpr std::uint32_t FEATURE_LEVEL_CORE = 2;

inline constexpr std::uint32_t PRESENT_MODE_FIFO = 1;
inline constexpr std::uint32_t COMPOSITE_ALPHA_AUTO = 0;
inline constexpr std::uint32_t SURFACE_TEXTURE_SUCCESS_OPTIMAL = 1;
inline constexpr std::uint32_t SURFACE_TEXTURE_SUCCESS_SUBOPTIMAL = 2;

inline constexpr std::uint32_t VERTEX_STEP_MODE_VERTEX = 1;
inline constexpr std::uint32_t VERTEX_FORMAT_UNORM8X4 = 9;
inline constexpr std::uint32_t VERTEX_FORMAT_FLOAT32X3 = 30;
inline constexpr std::uint32_t TEXTURE_FORMAT_RGBA8_UNORM = 18;
inline constexpr std::uint32_t TEXTURE_FORMAT_RGBA8_UNORM_SRGB = 19;
inline constexpr std::uint32_t TEXTURE_FORMAT_BGRA8_UNORM = 23;
inline constexpr std::uint32_t TEXTURE_FORMAT_BGRA8_UNORM_SRGB = 24;
inline constexpr std::uint32_t TEXTURE_FORMAT_DEPTH24_PLUS = 40;
inline constexpr std::uint32_t TEXTURE_DIMENSION_2D = 2;
inline constexpr std::uint32_t TEXTURE_ASPECT_ALL = 1;
inline constexpr std::uint32_t COMPARE_LESS = 2;
inline constexpr std::uint32_t COMPARE_ALWAYS = 8;
inline constexpr std::uint32_t STENCIL_OP_KEEP = 1;
inline constexpr std::uint32_t OPTIONAL_BOOL_FALSE = 0;
inline constexpr std::uint32_t OPTIONAL_BOOL_TRUE = 1;
inline constexpr std::uint32_t BLEND_OPERATION_ADD = 1;
inline constexpr std::uint32_t BLEND_FACTOR_ONE = 2;
inline constexpr std::uint32_t BLEND_FACTOR_SRC_ALPHA = 5;
inline constexpr std::uint32_t BLEND_FACTOR_ONE_MINUS_SRC_ALPHA = 6;
inline constexpr std::uint32_t MAP_ASYNC_SUCCESS = 1;
inline constexpr std::uint32_t TOPOLOGY_TRIANGLE_LIST = 4;
inline constexpr std::uint32_t INDEX_FORMAT_UNDEFINED = 0;
inline constexpr std::uint32_t INDEX_FORMAT_UINT32 = 2;
inline constexpr std::uint32_t FRONT_FACE_CCW = 1;
inline constexpr std::uint32_t CULL_MODE_BACK = 3;
inline constexpr std::uint32_t LOAD_OP_UNDEFINED = 0;
inline constexpr std::uint32_t LOAD_OP_CLEAR = 2;
inline constexpr std::uint32_t STORE_OP_UNDEFINED = 0;
inline constexpr std::uint32_t STORE_OP_STORE = 1;
inline constexpr std::uint32_t STORE_OP_DISCARD = 2;

// Bit flags, combined with |. For example, BUFFER_USAGE_VERTEX | BUFFER_USAGE_COPY_DST gives 0x28
// for a vertex buffer filled with wgpuQueueWriteBuffer.
inline constexpr WGPUFlags BUFFER_USAGE_MAP_READ = 0x01;
inline constexpr WGPUFlags BUFFER_USAGE_COPY_DST = 0x08;
inline constexpr WGPUFlags BUFFER_USAGE_INDEX = 0x10;
inline constexpr WGPUFlags BUFFER_USAGE_UNIFORM = 0x40;
inline constexpr WGPUFlags MAP_MODE_READ = 0x01;
inline constexpr WGPUFlags TEXTURE_USAGE_COPY_SRC = 0x01;
inline constexpr WGPUFlags BUFFER_USAGE_VERTEX = 0x20;
inline constexpr WGPUFlags TEXTURE_USAGE_RENDER_ATTACHMENT = 0x10;
inline constexpr WGPUFlags COLOR_WRITE_MASK_ALL = 0x0F;

inline constexpr std::size_t STRLEN = SIZE_MAX;  // "null-terminated" string view length
// The depth_slice value for colour attachments whose view is not 3D.
inline constexpr std::uint32_t DEPTH_SLICE_UNDEFINED = 0xFFFFFFFF;
// A size meaning everything from the offset to the end of the buffer.
inline constexpr std::uint64_t WHOLE_SIZE = UINT64_MAX;

}  // namespace quill::render::wgpu
