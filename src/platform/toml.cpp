/*
 * Turns toml++ parse exceptions into Result errors and gives Table typed lookups over a parsed
 * table. Each optional accessor fetches the key, returns an empty optional when it is absent, and
 * otherwise builds a wrong_type error naming the key's full path. Table::string adds a missing-key
 * error on top of optional_string, and tables reached through optional_table carry their dotted
 * path, so errors deep in a document still say where they are.
 */
#include "platform/toml.hpp"

namespace quill::platform::toml {

namespace {

const char* type_name(const ::toml::node& node) {
    switch (node.type()) {
        case ::toml::node_type::table: return "a table";
        case ::toml::node_type::array: return "an array";
        case ::toml::node_type::string: return "a string";
        case ::toml::node_type::integer: return "an integer";
        case ::toml::node_type::floating_point: return "a float";
        case ::toml::node_type::boolean: return "a boolean";
        // Every node type not named above is reported this way.
        default: return "a date or time";
    }
}

}  // namespace

Result<::toml::table> parse(std::string_view text) {
    try {
        return ::toml::parse(text);
    } catch (const ::toml::parse_error& e) {
        // The start of the error's source region gives the line and column in the message.
        const auto& where = e.source().begin;
        return fail("{} (line {}, column {})", e.description(), where.line, where.column);
    }
}

Error wrong_type(std::string_view path, const char* want, const ::toml::node& got) {
    return Error(fmt::format("{}: expected {}, found {}", path, want, type_name(got)));
}

std::string Table::key_path(std::string_view key) const {
    // From path "mods[0]" and key "modId" this gives "mods[0].modId"; at the root, whose path is
    // "", it is just the key.
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

Result<std::optional<std::string>> Table::optional_string(std::string_view key) const {
    const ::toml::node* node = table_->get(key);
    if (node == nullptr) return std::optional<std::string>{};
    const auto* text = node->as_string();
    // A key that is present with another type is an error, never treated as absent.
    if (text == nullptr) return std::unexpected(wrong_type(key_path(key), "a string", *node));
    return std::optional<std::string>(text->get());
}

Result<std::string> Table::string(std::string_view key) const {
    auto text = QUILL_TRY(optional_string(key));
    if (!text) return fail("missing key \"{}\"", key_path(key));
    return std::move(*text);
}

Result<std::optional<bool>> Table::optional_boolean(std::string_view key) const {
    const ::toml::node* node = table_->get(key);
    if (node == nullptr) return std::optional<bool>{};
    const auto* flag = node->as_boolean();
    if (flag == nullptr) return std::unexpected(wrong_type(key_path(key), "a boolean", *node));
    return std::optional<bool>(flag->get());
}

Result<std::optional<Table>> Table::optional_table(std::string_view key) const {
    const ::toml::node* node = table_->get(key);
    if (node == nullptr) return std::optional<Table>{};
    const auto* table = node->as_table();
    if (table == nullptr) return std::unexpected(wrong_type(key_path(key), "a table", *node));
    // The child keeps a pointer to the node inside this table, so it is valid only while the
    // parsed document lives.
    return std::optional<Table>(Table(*table, key_path(key)));
}

Result<std::vector<std::string>> Table::string_array(std::string_view key) const {
    std::vector<std::string> out;
    const ::toml::node* node = table_->get(key);
    // An absent key and an empty array give the same empty result.
    if (node == nullptr) return out;
    const auto* array = node->as_array();
    if (array == nullptr) return std::unexpected(wrong_type(key_path(key), "an array of strings", *node));
    for (std::size_t i = 0; i < array->size(); ++i) {
        const ::toml::node& element = (*array)[i];
        const auto* text = element.as_string();
        if (text == nullptr) {
            // The first non-string element stops the scan; a number at index 2 of "deps" reports
            // "deps[2]: expected a string, found an integer".
            return std::unexpected(wrong_type(fmt::format("{}[{}]", key_path(key), i), "a string", element));
        }
        out.push_back(text->get());
    }
    return out;
}

}  // namespace quill::platform::toml
