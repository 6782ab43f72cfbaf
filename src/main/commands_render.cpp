#include "main/commands.hpp"

#if QUILL_RENDER_WINDOW
#include "render/window.hpp"
#endif

namespace quill::cli {

namespace {

struct RenderOptions {};

Status run_render(const RenderOptions&) { return run_render_window(); }

}  // namespace

#if QUILL_RENDER_WINDOW
Status run_render_window() { return render::run_render(); }
#else
Status run_render_window() {
    return fail("this quill was built without the render window (configure with -DQUILL_RENDER=ON)");
}
#endif

void add_render(Commands& commands) {
    commands.add(commands.app(), "render", "打开渲染窗口（GLFW + WebGPU/Dawn）", run_render);
}

}  // namespace quill::cli
