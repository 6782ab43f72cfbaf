#include "main/commands.hpp"

namespace quill::cli {

Status run_servers_list(const Args&) { return fail("not implemented yet"); }

Status run_servers_add(const Args&) { return fail("not implemented yet"); }

Status run_servers_remove(const Args&) { return fail("not implemented yet"); }

Status run_servers_ping(const Args&) { return fail("not implemented yet"); }

}  // namespace quill::cli
