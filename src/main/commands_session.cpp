#include "auth/account.hpp"
#include "auth/yggdrasil.hpp"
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
    auth::Account account = auth::offline_account(args.name);
    protocol::SessionJoin join;
    bool joined = false;
    if (args.login_authserver) {
        // A third-party account joins while the server waits for the encryption response.
        auto signed_in = auth::yggdrasil_sign_in(*args.login_authserver, args.name, args.password);
        if (!signed_in) return fail(std::move(signed_in.error()));
        account = std::move(*signed_in);
        join = [&account, &joined](const std::string& server_hash) {
            joined = true;
            return auth::join_and_announce(account, server_hash);
        };
    }
    auto report = protocol::login_play(args.address, args.port, account, join);
    if (!report) return fail(std::move(report.error()));
    // An offline-mode server sends no encryption request: the join follows the login, with no server id.
    if (join && !joined) {
        if (auto late = join(""); !late) return fail(std::move(late.error()));
    }
    print_report(platform::json::pretty(protocol::play_login_json(*report)));
    return {};
}

}  // namespace quill::cli
