/*
 * Exercises Camera, an orbit camera described by a CameraPose of focus point, yaw, pitch and
 * distance. eye() places the eye on a sphere of that radius around the focus, and
 * view_projection(aspect) gives a matrix that transform() applies to a point in homogeneous form.
 * The ndc helper divides by w, which should put the focus at (0, 0) with a depth between 0 and 1.
 * box_in_view culls axis-aligned boxes against that matrix. orbit, zoom and fly change the pose
 * within clamped limits, and home restores the pose the camera was built with.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "render/camera.hpp"

namespace {

using quill::render::Camera;
using quill::render::CameraPose;
using quill::render::Point3;
using quill::render::transform;

constexpr float PI = 3.14159265F;

// Clip space to normalised device coordinates.
std::array<float, 3> ndc(const Camera& camera, const Point3& p, float aspect = 16.0F / 9) {
    // transform returns clip-space x, y, z and w; the division by w is meaningful only for points
    // in front of the eye, where w is positive.
    const auto c = transform(camera.view_projection(aspect), p);
    return {c[0] / c[3], c[1] / c[3], c[2] / c[3]};
}

float distance(const Point3& a, const Point3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

TEST(Camera, FocusIsInTheMiddleAndNearerThingsAreShallower) {
    const Camera camera(CameraPose{.focus = {8, 64, 8}, .yaw = 0.3F, .pitch = PI / 4, .distance = 40});
    const auto centre = ndc(camera, {8, 64, 8});
    EXPECT_NEAR(centre[0], 0, 1e-4);
    EXPECT_NEAR(centre[1], 0, 1e-4);
    // A depth strictly between 0 and 1 puts the focus between the near and far planes.
    EXPECT_GT(centre[2], 0);
    EXPECT_LT(centre[2], 1);
    // A block above the focus point shows higher on the screen, and nearer the eye it is
    // in front (smaller depth).
    const auto above = ndc(camera, {8, 70, 8});
    EXPECT_GT(above[1], 0.05F);
    const Point3 eye = camera.eye();
    // Halfway from focus to eye: with distance 40 and pitch PI / 4 the eye is about 28.3 above the
    // focus, so this point is about 14.1 above it.
    const Point3 towards_eye{8 + (eye[0] - 8) / 2, 64 + (eye[1] - 64) / 2, 8 + (eye[2] - 8) / 2};
    EXPECT_LT(ndc(camera, towards_eye)[2], centre[2]);
    // Behind the eye is outside the view (w <= 0).
    const Point3 behind{eye[0] + (eye[0] - 8), eye[1] + (eye[1] - 64), eye[2] + (eye[2] - 8)};
    EXPECT_LE(transform(camera.view_projection(1), behind)[3], 0);
}

TEST(Camera, StartsLookingDownAtFortyFiveDegrees) {
    const Camera camera(CameraPose{.focus = {0, 0, 0}, .yaw = 0, .pitch = PI / 4, .distance = 10});
    const Point3 eye = camera.eye();
    // With yaw 0 the eye stays in the y-z plane: it is distance * sin(pitch) up and distance *
    // cos(pitch) along +Z, both about 7.07 here.
    EXPECT_NEAR(eye[1], 10 * std::sin(PI / 4), 1e-4);
    EXPECT_NEAR(eye[2], 10 * std::cos(PI / 4), 1e-4);
    EXPECT_NEAR(eye[0], 0, 1e-4);
}

TEST(Camera, BoxInViewLeavesOutOnlyWhatIsWhollyOffOneSide) {
    const Camera camera(CameraPose{.focus = {0, 0, 0}, .yaw = 0, .pitch = 0.3F, .distance = 50});
    const auto vp = camera.view_projection(16.0F / 9);
    struct Case {
        const char* name;
        Point3 low, high;
        bool in_view;
    };
    // The eye is at about (0, 15, 48), looking towards -Z.
    const Case cases[] = {
        {"around the focus", {-8, -8, -8}, {8, 8, 8}, true},
        {"behind the eye", {-8, 0, 70}, {8, 16, 90}, false},
        {"far to the left", {-400, 0, -10}, {-300, 16, 10}, false},
        {"far to the right", {300, 0, -10}, {400, 16, 10}, false},
        {"high above", {-8, 400, -10}, {8, 500, 10}, false},
        {"beyond the far plane", {-8, 0, -5000}, {8, 16, -4000}, false},
        {"straddling the left edge", {-200, 0, -10}, {-20, 16, 10}, true},
        {"around the eye", {-10, 0, 40}, {10, 30, 60}, true},
        {"long, with no corner in view", {-1000, -1, -1}, {1000, 1, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quill::render::box_in_view(vp, c.low, c.high), c.in_view);
    }
}

TEST(Camera, AspectWidensTheViewNotTheHeight) {
    const Camera camera(CameraPose{.focus = {0, 0, 0}, .yaw = 0, .pitch = 0.1F, .distance = 20});
    const auto wide = ndc(camera, {3, 0, 0}, 2.0F);
    const auto square = ndc(camera, {3, 0, 0}, 1.0F);
    // Doubling the aspect halves x in NDC and leaves y alone, so the vertical field of view is
    // fixed and the width grows with the aspect.
    EXPECT_NEAR(wide[0] * 2, square[0], 1e-4);
    EXPECT_NEAR(wide[1], square[1], 1e-4);
}

TEST(Camera, OrbitKeepsTheDistanceAndClampsThePitch) {
    Camera camera(CameraPose{.focus = {5, 5, 5}, .yaw = 0, .pitch = 0.5F, .distance = 30});
    // 200 horizontal units turn the yaw from 0 to -1, that is -0.005 radians per unit at this
    // pose.
    camera.orbit(200, 0);
    EXPECT_NEAR(distance(camera.eye(), {5, 5, 5}), 30, 1e-3);
    EXPECT_NEAR(camera.pose().yaw, -1.0F, 1e-5);
    camera.orbit(0, 100000);  // far past straight down
    // A huge pitch step stops exactly at MAX_PITCH, and a huge negative step stops exactly at
    // MIN_PITCH.
    EXPECT_FLOAT_EQ(camera.pose().pitch, Camera::MAX_PITCH);
    camera.orbit(0, -100000);  // and below the horizon
    EXPECT_FLOAT_EQ(camera.pose().pitch, Camera::MIN_PITCH);
    // Clamping the pitch still leaves the eye on the sphere of radius 30.
    EXPECT_NEAR(distance(camera.eye(), {5, 5, 5}), 30, 1e-3);
}

TEST(Camera, ZoomStaysWithinItsLimits) {
    Camera camera(CameraPose{.distance = 50});
    // Positive steps bring the eye closer and negative steps move it away, ending exactly at
    // MIN_DISTANCE and MAX_DISTANCE.
    camera.zoom(1);
    EXPECT_LT(camera.pose().distance, 50);
    camera.zoom(-2);
    EXPECT_GT(camera.pose().distance, 50);
    camera.zoom(1000);
    EXPECT_FLOAT_EQ(camera.pose().distance, Camera::MIN_DISTANCE);
    camera.zoom(-1000);
    EXPECT_FLOAT_EQ(camera.pose().distance, Camera::MAX_DISTANCE);
}

TEST(Camera, FlyingMovesAlongTheHeadingAndHomeReturns) {
    const CameraPose start{.focus = {0, 64, 0}, .yaw = 0, .pitch = 0.8F, .distance = 10};
    Camera camera(start);
    // The forward step is scaled by the distance and stays level: 1 at distance 10 moves the focus
    // 10 towards -Z, with y unchanged despite pitch 0.8.
    camera.fly(1, 0, 0);  // looking towards -Z
    EXPECT_NEAR(camera.pose().focus[2], -10, 1e-4);
    EXPECT_NEAR(camera.pose().focus[0], 0, 1e-4);
    EXPECT_NEAR(camera.pose().focus[1], 64, 1e-4);
    camera.fly(0, 1, 0);  // right is +X
    EXPECT_NEAR(camera.pose().focus[0], 10, 1e-4);
    // The third argument moves the focus vertically: -0.5 times distance 10 lowers it from 64 to
    // 59.
    camera.fly(0, 0, -0.5F);
    EXPECT_NEAR(camera.pose().focus[1], 59, 1e-4);
    // What is straight ahead stays ahead: the focus point stays in the middle.
    const auto centre = ndc(camera, camera.pose().focus);
    EXPECT_NEAR(centre[0], 0, 1e-4);
    camera.orbit(50, 50);
    camera.zoom(3);
    // home discards the orbit, zoom and fly steps taken before it and restores every field of the
    // starting pose.
    camera.home();
    EXPECT_EQ(camera.pose().focus, start.focus);
    EXPECT_FLOAT_EQ(camera.pose().yaw, start.yaw);
    EXPECT_FLOAT_EQ(camera.pose().pitch, start.pitch);
    EXPECT_FLOAT_EQ(camera.pose().distance, start.distance);
}

}  // namespace
