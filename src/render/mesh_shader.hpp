#pragma once

#include <string_view>

namespace quill::render {

// WGSL of the mesh pipeline: a fixed oblique view of a 16 x 24 x 16 block volume (x 0..16 to
// clip -0.8..0.8, y 0..24 to clip 0.9..-0.9, z 0..16 to depth 0..1), shaded by the normal
// against one light direction. Kept byte for byte; entry points "vs" and "fs".
inline constexpr std::string_view MESH_SHADER = R"wgsl(
struct VsOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) normal: vec3<f32>,
};
@vertex
fn vs(@location(0) pos: vec3<f32>, @location(1) normal: vec3<f32>) -> VsOut {
    var out: VsOut;
    // 固定斜视角：把 16x24x16 的区块映射到屏幕
    let x = pos.x / 16.0 * 1.6 - 0.8;
    let y = (24.0 - pos.y) / 24.0 * 1.8 - 0.9;
    let z = pos.z / 16.0;
    out.pos = vec4<f32>(x, y, z, 1.0);
    out.normal = normal;
    return out;
}
@fragment
fn fs(in: VsOut) -> @location(0) vec4<f32> {
    let l = normalize(in.normal);
    let shade = 0.5 + 0.5 * max(dot(l, normalize(vec3<f32>(0.4, 0.8, 0.6))), 0.0);
    return vec4<f32>(shade * 0.85, shade * 0.95, shade, 1.0);
}
)wgsl";

}  // namespace quill::render
