#pragma once

#include "platform/error.hpp"

namespace quill::render {

// Opens the window "quill 1.21.1" showing the demo column's mesh on the GPU and redraws it
// until the window is closed. Blocks the calling (main) thread for the life of the window.
Status run_render();

}  // namespace quill::render
