#pragma once

#include <cstdint>
#include <vector>

#include "platform/error.hpp"

// The boundary between quill and its render window module. The window, GLFW and the WebGPU
// library live in a module loaded only by `quill render`, so no other command pays for loading
// them; quill hands the module a ready mesh.
namespace quill::render {

// What the window draws: interleaved vertices (see vertices.hpp) and triangle indices. The
// window may release both once they are on the GPU.
struct WindowScene {
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;
};

// The module's file, next to the quill binary, and its one entry point.
inline constexpr const char* WINDOW_MODULE_FILE = "quill-render-window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "quill_render_window_run";

// Opens the window and blocks until it is closed; the outcome goes to `result`.
using WindowEntry = void (*)(WindowScene* scene, Status* result);

}  // namespace quill::render
