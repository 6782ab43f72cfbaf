#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace quill::auth {

using platform::Uuid;

struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
};
struct ThirdParty {
    std::string authserver;  // as the user typed it, trailing slashes included
    std::string client_token;
    friend bool operator==(const ThirdParty&, const ThirdParty&) = default;
};
struct Microsoft {
    std::string client_id;
    friend bool operator==(const Microsoft&, const Microsoft&) = default;
};
using AuthKind = std::variant<Offline, ThirdParty, Microsoft>;

struct Account {
    std::string name;
    Uuid uuid;
    std::string access_token;
    AuthKind kind;
};

using platform::offline_uuid;
Account offline_account(std::string_view name);

platform::json::Ordered to_json(const Account& account);
// Pretty JSON report of an account, without a trailing line break.
std::string account_report(const Account& account);

}  // namespace quill::auth
