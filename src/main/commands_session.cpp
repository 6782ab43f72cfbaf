#include "auth/account.hpp"
#include "main/commands.hpp"
#include "platform/json.hpp"
#include "protocol/login.hpp"
#include "protocol/play.hpp"

namespace quill::cli {

Status run_login_offline(const Args& args) {
    auto report = protocol::login_offline(args.address, args.port, args.name);
    if (!report) return fail(std::move(report.error()));
    print_report(platform::json::pretty(protocol::offline_login_json(*report)));
    return {};
}

Status run_login_play(const Args& args) {
    // Third-party sign-in and its session join are not wired in yet; refusing beats joining
    // silently as an offline player.
    if (args.login_authserver) return fail("--authserver is not supported yet");
    auth::Account account = auth::offline_account(args.name);
    auto report = protocol::login_play(args.address, args.port, account);
    if (!report) return fail(std::move(report.error()));
    print_report(platform::json::pretty(protocol::play_login_json(*report)));
    return {};
}

}  // namespace quill::cli
