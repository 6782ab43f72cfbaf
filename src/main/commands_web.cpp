#include "main/commands.hpp"

namespace quill::cli {

Status run_fetch(const Args&) { return fail("not implemented yet"); }

Status run_matrix(const Args&) { return fail("not implemented yet"); }

Status run_sweep(const Args&) { return fail("not implemented yet"); }

Status run_auth_yggdrasil(const Args&) { return fail("not implemented yet"); }

Status run_auth_yggdrasil_join(const Args&) { return fail("not implemented yet"); }

Status run_microsoft_join(const Args&) { return fail("not implemented yet"); }

Status run_auth_microsoft_device(const Args&) { return fail("not implemented yet"); }

Status run_skin_fetch(const Args&) { return fail("not implemented yet"); }

}  // namespace quill::cli
