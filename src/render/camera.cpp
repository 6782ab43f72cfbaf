#include "render/camera.hpp"

#include <algorithm>
#include <cmath>

namespace quill::render {
namespace {

Point3 subtract(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

float dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Point3 normalized(const Point3& v) {
    const float length = std::sqrt(dot(v, v));
    return length > 0 ? Point3{v[0] / length, v[1] / length, v[2] / length} : v;
}

}  // namespace

Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
            out[column * 4 + row] = sum;
        }
    }
    return out;
}

// Right-handed, looking down -Z, depth mapped to 0 (near) .. 1 (far) as WebGPU clips.
Mat4 perspective(float fov_y, float aspect, float near, float far) {
    const float f = 1.0F / std::tan(fov_y / 2);
    Mat4 m{};
    m[0] = f / aspect;
    m[5] = f;
    m[10] = far / (near - far);
    m[11] = -1;
    m[14] = near * far / (near - far);
    return m;
}

Mat4 look_at(const Point3& eye, const Point3& target, const Point3& up) {
    const Point3 forward = normalized(subtract(target, eye));
    const Point3 side = normalized(cross(forward, up));
    const Point3 true_up = cross(side, forward);
    return {side[0], true_up[0], -forward[0], 0, side[1],         true_up[1],         -forward[1],       0,
            side[2], true_up[2], -forward[2], 0, -dot(side, eye), -dot(true_up, eye), dot(forward, eye), 1};
}

std::array<float, 4> transform(const Mat4& m, const Point3& p) {
    std::array<float, 4> out{};
    for (int row = 0; row < 4; ++row) {
        out[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
    }
    return out;
}

CameraPose Camera::clamped(CameraPose pose) {
    pose.pitch = std::clamp(pose.pitch, MIN_PITCH, MAX_PITCH);
    pose.distance = std::clamp(pose.distance, MIN_DISTANCE, MAX_DISTANCE);
    return pose;
}

Point3 Camera::eye() const {
    const float horizontal = pose_.distance * std::cos(pose_.pitch);
    return {pose_.focus[0] + horizontal * std::sin(pose_.yaw), pose_.focus[1] + pose_.distance * std::sin(pose_.pitch),
            pose_.focus[2] + horizontal * std::cos(pose_.yaw)};
}

void Camera::orbit(float dx, float dy) {
    constexpr float RADIANS_PER_PIXEL = 0.005F;
    pose_.yaw = std::remainder(pose_.yaw - dx * RADIANS_PER_PIXEL, 6.2831853F);
    pose_.pitch = std::clamp(pose_.pitch + dy * RADIANS_PER_PIXEL, MIN_PITCH, MAX_PITCH);
}

void Camera::zoom(float steps) {
    pose_.distance = std::clamp(pose_.distance * std::pow(0.85F, steps), MIN_DISTANCE, MAX_DISTANCE);
}

void Camera::fly(float forward, float right, float up) {
    // The heading on the ground is from the eye towards the focus point.
    const float fx = -std::sin(pose_.yaw);
    const float fz = -std::cos(pose_.yaw);
    const float d = pose_.distance;
    pose_.focus[0] += (forward * fx - right * fz) * d;
    pose_.focus[2] += (forward * fz + right * fx) * d;
    pose_.focus[1] += up * d;
}

bool box_in_view(const Mat4& view_projection, const Point3& low, const Point3& high) {
    // Corners beyond each of the six sides: -x, +x, -y, +y, near, far.
    std::array<int, 6> beyond{};
    for (int corner = 0; corner < 8; ++corner) {
        const Point3 p{(corner & 1) != 0 ? high[0] : low[0], (corner & 2) != 0 ? high[1] : low[1],
                       (corner & 4) != 0 ? high[2] : low[2]};
        const auto [x, y, z, w] = transform(view_projection, p);
        beyond[0] += x < -w ? 1 : 0;
        beyond[1] += x > w ? 1 : 0;
        beyond[2] += y < -w ? 1 : 0;
        beyond[3] += y > w ? 1 : 0;
        beyond[4] += z < 0 ? 1 : 0;
        beyond[5] += z > w ? 1 : 0;
    }
    return std::ranges::none_of(beyond, [](int n) { return n == 8; });
}

Mat4 Camera::view_projection(float aspect) const {
    // The near plane follows the distance so that depth precision is spent where the scene is.
    const float near = std::max(0.05F, pose_.distance / 200);
    const float far = pose_.distance * 4 + 1024;
    return multiply(perspective(FIELD_OF_VIEW, std::max(aspect, 1e-3F), near, far),
                    look_at(eye(), pose_.focus, {0, 1, 0}));
}

}  // namespace quill::render
