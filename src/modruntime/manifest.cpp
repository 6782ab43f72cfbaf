#include "modruntime/manifest.hpp"

#include <toml++/toml.h>

#include "platform/try.hpp"

namespace quill::modruntime {

namespace {

const char* type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        default: return "a date or time";
    }
}

Result<std::optional<std::string>> optional_string(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    if (const auto* value = node->as_string()) return std::optional<std::string>(value->get());
    return fail("{}: expected a string, found {}", key, type_name(*node));
}

Result<std::string> required_string(const toml::table& table, std::string_view key) {
    auto value = QUILL_TRY(optional_string(table, key));
    if (!value) return fail("missing key \"{}\"", key);
    return std::move(*value);
}

Result<std::vector<std::string>> string_array(const toml::table& table, std::string_view key) {
    std::vector<std::string> out;
    const toml::node* node = table.get(key);
    if (node == nullptr) return out;
    const auto* array = node->as_array();
    if (array == nullptr) return fail("{}: expected an array of strings, found {}", key, type_name(*node));
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& element = *array->get(i);
        const auto* text = element.as_string();
        if (text == nullptr) return fail("{}[{}]: expected a string, found {}", key, i, type_name(element));
        out.push_back(text->get());
    }
    return out;
}

}  // namespace

Result<ModManifest> parse_mod_manifest(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail("{} (line {}, column {})", e.description(), where.line, where.column);
    }

    ModManifest manifest;
    auto id = QUILL_TRY(required_string(table, "id"));
    manifest.id = std::move(id);
    auto version = QUILL_TRY(required_string(table, "version"));
    manifest.version = std::move(version);
    auto name = QUILL_TRY(optional_string(table, "name"));
    manifest.name = std::move(name);
    auto description = QUILL_TRY(optional_string(table, "description"));
    manifest.description = std::move(description);
    auto authors = QUILL_TRY(string_array(table, "authors"));
    manifest.authors = std::move(authors);
    auto entry = QUILL_TRY(optional_string(table, "entry"));
    if (entry) manifest.entry = std::move(*entry);
    return manifest;
}

}  // namespace quill::modruntime
