#include "main/commands.hpp"

#if QUILL_HAS_RENDER_WINDOW
#include "render/window.hpp"
#endif

namespace quill::cli {

#if QUILL_HAS_RENDER_WINDOW
Status run_render(const Args&) { return render::run_render(); }
#else
Status run_render(const Args&) {
    return fail("this quill was built without the render window (configure with -DQUILL_RENDER=ON)");
}
#endif

}  // namespace quill::cli
