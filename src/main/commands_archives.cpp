#include "main/commands.hpp"

namespace quill::cli {

Status run_index(const Args&) { return fail("not implemented yet"); }

Status run_registry(const Args&) { return fail("not implemented yet"); }

Status run_mod(const Args&) { return fail("not implemented yet"); }

Status run_jar_inspect(const Args&) { return fail("not implemented yet"); }

Status run_jar_install(const Args&) { return fail("not implemented yet"); }

}  // namespace quill::cli
