#include "main/commands.hpp"

namespace quill::cli {

Status run_mods(const Args&) { return fail("not implemented yet"); }

}  // namespace quill::cli
