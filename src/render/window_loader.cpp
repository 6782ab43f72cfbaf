#include "render/window.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "render/mesh.hpp"
#include "render/vertices.hpp"
#include "render/window_scene.hpp"

namespace quill::render {

namespace {

// The window module sits next to the running binary in the build tree, and in ../lib/quill
// when installed (bin/quill).
Result<WindowEntry> load_window_module() {
    std::error_code ec;
    const auto binary = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return wrap(Error(ec.message()), "locate the quill binary");
    auto path = binary.parent_path() / WINDOW_MODULE_FILE;
    if (const auto installed = binary.parent_path().parent_path() / "lib" / "quill" / WINDOW_MODULE_FILE;
        !std::filesystem::exists(path, ec) && std::filesystem::exists(installed, ec)) {
        path = installed;
    }
    // Never closed: the window's libraries stay until the process ends.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        return wrap(Error(why != nullptr ? why : path.string()), "load the render window");
    }
    auto entry = reinterpret_cast<WindowEntry>(dlsym(module, WINDOW_MODULE_ENTRY));
    if (entry == nullptr) return wrap(Error(fmt::format("{} has no {}", path.string(), WINDOW_MODULE_ENTRY)), "load the render window");
    return entry;
}

}  // namespace

Status run_render() {
    ChunkMesh mesh = build_chunk_mesh(demo_column());
    WindowScene scene{interleave_vertices(mesh), std::move(mesh.indices)};
    mesh = {};
    auto entry = load_window_module();
    if (!entry) return fail(std::move(entry.error()));
    Status result;
    (*entry)(&scene, &result);
    return result;
}

}  // namespace quill::render
