/*
 * Builds offline accounts and renders any account as ordered JSON. to_json turns the kind variant
 * into either the bare string "Offline" or a one-key object that names the kind and holds its
 * fields. That value is placed after name, uuid and access_token, and account_report pretty-prints
 * the result.
 */
#include "auth/account.hpp"

#include <type_traits>

namespace quill::auth {

// The UUID comes from offline_uuid(name), and the access token is empty.
Account offline_account(std::string_view name) { return Account{std::string(name), offline_uuid(name), "", Offline{}}; }

platform::json::Ordered to_json(const Account& account) {
    using platform::json::Ordered;
    Ordered kind = std::visit(
        [](const auto& k) -> Ordered {
            using K = std::decay_t<decltype(k)>;
            // if constexpr chooses one branch per variant type at compile time; the final else
            // handles Microsoft, the only type left.
            if constexpr (std::is_same_v<K, Offline>) {
                return "Offline";
            } else if constexpr (std::is_same_v<K, ThirdParty>) {
                Ordered inner = Ordered::object();
                inner["authserver"] = k.authserver;
                inner["client_token"] = k.client_token;
                Ordered outer = Ordered::object();
                outer["ThirdParty"] = std::move(inner);
                return outer;
            } else {
                Ordered inner = Ordered::object();
                inner["client_id"] = k.client_id;
                Ordered outer = Ordered::object();
                outer["Microsoft"] = std::move(inner);
                return outer;
            }
        },
        account.kind);
    Ordered out = Ordered::object();
    out["name"] = account.name;
    out["uuid"] = account.uuid.to_string();
    out["access_token"] = account.access_token;
    out["kind"] = std::move(kind);
    return out;
}

std::string account_report(const Account& account) { return platform::json::pretty(to_json(account)); }

}  // namespace quill::auth
