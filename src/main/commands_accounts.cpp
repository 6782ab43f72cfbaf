#include "auth/account.hpp"
#include "main/commands.hpp"

namespace quill::cli {

Status run_auth_offline(const Args& args) {
    print_report(auth::account_report(auth::offline_account(args.name)));
    return {};
}

}  // namespace quill::cli
