#include "main/commands.hpp"

namespace quill::cli {

Status run_render(const Args&) { return fail("not implemented yet"); }

}  // namespace quill::cli
