#pragma once

#include <string_view>

namespace quill::render {

// WGSL of the scene pipeline: positions in blocks through the camera's view-projection matrix
// (group 0, binding 0), colours already shaded per face, alpha below 1 for what is seen
// through. Entry points "vs" and "fs".
inline constexpr std::string_view SCENE_SHADER = R"wgsl(
struct Camera {
    view_projection: mat4x4<f32>,
};
@group(0) @binding(0) var<uniform> camera: Camera;

struct VsOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) color: vec4<f32>,
};
@vertex
fn vs(@location(0) pos: vec3<f32>, @location(1) color: vec4<f32>) -> VsOut {
    var out: VsOut;
    out.pos = camera.view_projection * vec4<f32>(pos, 1.0);
    out.color = color;
    return out;
}
@fragment
fn fs(in: VsOut) -> @location(0) vec4<f32> {
    return in.color;
}
)wgsl";

}  // namespace quill::render
