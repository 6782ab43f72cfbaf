#include "render/native_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// GLFW's X11 accessors, declared here rather than through glfw3native.h, which pulls in the
// X11 and XRandR development headers for two declarations (Display* and Window, an XID).
extern "C" {
struct _XDisplay;
_XDisplay* glfwGetX11Display(void);
unsigned long glfwGetX11Window(GLFWwindow* window);
}

namespace quill::render {

X11Window x11_window(GLFWwindow* window) {
    return {glfwGetX11Display(), static_cast<std::uint64_t>(glfwGetX11Window(window))};
}

}  // namespace quill::render
