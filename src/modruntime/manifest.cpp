#include "modruntime/manifest.hpp"

#include "platform/toml.hpp"
#include "platform/try.hpp"

namespace quill::modruntime {

namespace toml = platform::toml;

Result<ModManifest> parse_mod_manifest(std::string_view text) {
    auto root = QUILL_TRY(toml::parse(text));
    const toml::Table table(root);

    ModManifest manifest;
    manifest.id = QUILL_TRY(table.string("id"));
    manifest.version = QUILL_TRY(table.string("version"));
    manifest.name = QUILL_TRY(table.optional_string("name"));
    manifest.description = QUILL_TRY(table.optional_string("description"));
    manifest.authors = QUILL_TRY(table.string_array("authors"));
    auto entry = QUILL_TRY(table.optional_string("entry"));
    if (entry) manifest.entry = std::move(*entry);
    return manifest;
}

}  // namespace quill::modruntime
