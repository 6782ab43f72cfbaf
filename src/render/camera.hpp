#pragma once

#include <array>

// The view's camera: it orbits a focus point (drag to turn, wheel to zoom), flies over the
// ground (keys move the focus point), and returns to where it started (Home).
namespace quill::render {

using Mat4 = std::array<float, 16>;  // column-major, as WGSL's mat4x4<f32> reads it
using Point3 = std::array<float, 3>;

struct CameraPose {
    Point3 focus{0, 0, 0};
    float yaw = 0.7853982F;    // radians about +Y; 0 looks from +Z towards -Z
    float pitch = 0.7853982F;  // radians above the horizon, looking down
    float distance = 48;       // blocks from the focus point
};

class Camera {
public:
    static constexpr float FIELD_OF_VIEW = 1.0471976F;  // 60 degrees, vertical
    static constexpr float MIN_PITCH = 0.05F;
    static constexpr float MAX_PITCH = 1.55F;
    static constexpr float MIN_DISTANCE = 2;
    static constexpr float MAX_DISTANCE = 4000;

    explicit Camera(CameraPose home = {}) : home_(clamped(home)), pose_(home_) {}

    const CameraPose& pose() const { return pose_; }
    Point3 eye() const;

    // A mouse drag of (dx, dy) pixels: right turns the view right, down tilts it to look
    // more from above.
    void orbit(float dx, float dy);
    // Wheel steps: positive moves closer.
    void zoom(float steps);
    // Moves the focus point: forward along the view's heading on the ground, right across it,
    // up along +Y, each in units of the current distance.
    void fly(float forward, float right, float up);
    void home() { pose_ = home_; }
    void set_home(const CameraPose& pose) {
        home_ = clamped(pose);
        pose_ = home_;
    }

    // World to clip space for a viewport of this aspect (width / height), depth 0..1.
    Mat4 view_projection(float aspect) const;

private:
    static CameraPose clamped(CameraPose pose);

    CameraPose home_;
    CameraPose pose_;
};

Mat4 multiply(const Mat4& a, const Mat4& b);
Mat4 perspective(float fov_y, float aspect, float near, float far);
Mat4 look_at(const Point3& eye, const Point3& target, const Point3& up);
// (x, y, z, w) after the transform of the point (x, y, z, 1).
std::array<float, 4> transform(const Mat4& m, const Point3& p);
// Whether any of the box [low, high] may be in view of `view_projection` (clip depth 0..1):
// false only when all its corners are beyond one and the same side of the view.
bool box_in_view(const Mat4& view_projection, const Point3& low, const Point3& high);

}  // namespace quill::render
