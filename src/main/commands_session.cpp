#include "main/commands.hpp"

namespace quill::cli {

Status run_login_offline(const Args&) { return fail("not implemented yet"); }

Status run_login_play(const Args&) { return fail("not implemented yet"); }

}  // namespace quill::cli
