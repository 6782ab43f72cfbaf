#pragma once

#include <cstdint>

struct GLFWwindow;

namespace quill::render {

// The X11 display and window behind a GLFW window, for the GPU surface. Kept in its own file
// because the X11 headers define macros (Status, None, Bool) that clash with ordinary names.
struct X11Window {
    void* display = nullptr;
    std::uint64_t window = 0;
};

X11Window x11_window(GLFWwindow* window);

}  // namespace quill::render
