#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quill::modruntime {

// mcmod.toml. Keys not listed here are ignored.
struct ModManifest {
    std::string id;
    std::string version;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::vector<std::string> authors;
    std::string entry = "main.lua";
};

// Parses mcmod.toml text. The error is the TOML reader's message (syntax, duplicate key) or
// names the key that is missing or of the wrong type; callers add "parse mcmod.toml".
Result<ModManifest> parse_mod_manifest(std::string_view text);

}  // namespace quill::modruntime
