#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "render/camera.hpp"

// The boundary between quill and its render window module. The window, GLFW and the WebGPU
// library live in a module loaded only by the commands that open a window, so no other command
// pays for loading them. quill hands the module a feed of ready meshes; the module draws them.
namespace quill::render {

// One vertex: a position in scene units (blocks) and its colour, already shaded for the face
// it belongs to (r, g, b, a in the bytes of `rgba`, lowest first). 16 bytes.
struct SceneVertex {
    float x, y, z;
    std::uint32_t rgba;
};
static_assert(sizeof(SceneVertex) == 16);

// A run of a mesh's opaque indices whose faces all point one way (`direction`: +X, -X, +Y,
// -Y, +Z, -Z) and lie within [low, high]: the window leaves out a run that is out of view or
// that faces away from the camera as a whole.
struct DrawRange {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t direction = 0;
    Point3 low{};
    Point3 high{};
};

// A piece of the scene, usually one chunk column: two indexed triangle lists over one vertex
// list. `translucent_indices` (water) are drawn after every mesh's opaque `indices`, blended.
// The opaque indices may come as `ranges` that cover them all; without, they are drawn whole.
struct SceneMesh {
    // Pieces with the same non-zero id are one piece in turn: a later one replaces the one
    // drawn (an empty one removes it).
    std::uint64_t id = 0;
    std::vector<SceneVertex> vertices;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> translucent_indices;
    std::vector<DrawRange> ranges;
};

// Whether faces pointing along `direction` (in the order above) of a piece lying within
// [low, high] can face an eye at `eye`. A face is seen from the side its normal points to,
// and every such face lies on a plane inside the box.
inline bool may_face_eye(std::size_t direction, const Point3& eye, const Point3& low, const Point3& high) {
    const std::size_t axis = direction / 2;
    return direction % 2 == 0 ? eye[axis] > low[axis] : eye[axis] < high[axis];
}

// Where the window's meshes come from. The window calls it between frames, on its own (the
// main) thread, so the feed can also do the work that has to keep going while the window is
// open (such as answering a server).
class SceneFeed {
public:
    virtual ~SceneFeed() = default;
    // Spends about `budget` of time at most, then returns; meshes that are ready are appended
    // to `ready`. An error closes the window and is returned from it.
    virtual Status poll(std::chrono::microseconds budget, std::vector<SceneMesh>& ready) = 0;
    // True once all that a screenshot waits for has been handed over.
    virtual bool complete() const = 0;
    // Where the camera starts and goes back to (Home); read after each poll, so a feed can
    // move it once it knows where the player is. Returns true when it has changed.
    virtual bool take_home(CameraPose& pose) = 0;
};

// A picture of the window's contents: rows top to bottom, 4 bytes per pixel (r, g, b, a).
struct Screenshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// When each presented frame started, when the first frame that showed a mesh was presented,
// and how many frames had been presented when the feed became complete.
struct FrameLog {
    std::vector<std::chrono::steady_clock::time_point> frame_starts;
    std::optional<std::chrono::steady_clock::time_point> first_mesh_shown;
    std::optional<std::size_t> frames_before_complete;
};

struct WindowRequest {
    SceneFeed* feed = nullptr;
    // With a screenshot: draw this many frames after the feed is complete, read the last one
    // back into `screenshot` and close the window.
    bool take_screenshot = false;
    std::uint32_t frames = 30;
    // When set, the window notes its frames here, for measurements.
    struct FrameLog* frame_log = nullptr;
};

// The module's file, next to the quill binary, and its one entry point.
inline constexpr const char* WINDOW_MODULE_FILE = "quill-render-window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "quill_render_window_run";

// Opens the window and blocks until it is closed; the outcome goes to `result`.
using WindowEntry = void (*)(const WindowRequest* request, Screenshot* screenshot, Status* result);

}  // namespace quill::render
