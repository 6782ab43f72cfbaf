#pragma once

#include <string>
#include <string_view>

namespace quill::platform {

// A service address setting: the environment variable QUILL_<NAME> when set and not empty,
// otherwise `default_value`. Trailing slashes are dropped, so paths can be appended with "/".
std::string service_base(std::string_view name, std::string_view default_value);

}  // namespace quill::platform
