#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/error.hpp"
#include "render/window_scene.hpp"

namespace quill::render {

// Where the camera looks from, in degrees and blocks, in place of where it would start.
struct CameraAngles {
    float yaw_degrees = 45;
    float pitch_degrees = 45;
    float distance = 48;
};

struct RenderSettings {
    // Write the view to this PNG after `frames` frames and close the window.
    std::optional<std::filesystem::path> screenshot;
    std::uint32_t frames = 30;
    std::optional<CameraAngles> camera;
};

// The pose a camera override gives around a focus point.
CameraPose pose_from(const CameraAngles& angles, const Point3& focus);

// Loads the window module (from `module_dir`, by default the running binary's directory) and
// runs its window with this request; blocks until the window closes.
Status open_window(const WindowRequest& request, Screenshot& screenshot, const std::filesystem::path& module_dir = {});

// Opens the window "quill 1.21.1" showing the demo column in 3D on the GPU and redraws it
// until the window is closed (or, with a screenshot, until it is written). Blocks the calling
// (main) thread for the life of the window.
Status run_render(const RenderSettings& settings = {});

}  // namespace quill::render
