#include "platform/settings.hpp"

#include <cstdlib>

namespace quill::platform {

std::string service_base(std::string_view name, std::string_view default_value) {
    std::string variable = "QUILL_" + std::string(name);
    const char* env = std::getenv(variable.c_str());
    std::string value = (env != nullptr && *env != '\0') ? std::string(env) : std::string(default_value);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace quill::platform
