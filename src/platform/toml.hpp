#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "platform/error.hpp"
#include "platform/try.hpp"

namespace quill::platform::toml {

// Parses TOML text; the error is the reader's description with its line and column.
Result<::toml::table> parse(std::string_view text);

// "{path}: expected {want}, found a string" (or whatever `got` is).
Error wrong_type(std::string_view path, const char* want, const ::toml::node& got);

// Typed access to the keys of one TOML table, as json::Object gives for JSON. Unknown keys are
// ignored; a wrong type or a missing required key is an error whose detail names the key with
// its path from the document root ("mods[0].modId").
class Table {
public:
    // `path` names the table in messages ("" for the root).
    explicit Table(const ::toml::table& table, std::string path = "") : table_(&table), path_(std::move(path)) {}

    const ::toml::table& value() const { return *table_; }
    std::string key_path(std::string_view key) const;

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::optional<Table>> optional_table(std::string_view key) const;
    // The strings of an optional array; empty when the key is absent.
    Result<std::vector<std::string>> string_array(std::string_view key) const;

    // Visits every table of an optional array of tables.
    template <class F>
    Status each_table(std::string_view key, F&& visit) const {
        const ::toml::node* node = table_->get(key);
        if (node == nullptr) return {};
        return each_table_of(*node, key_path(key), std::forward<F>(visit));
    }

    // Visits every table of `node`, which must be an array of tables named `array_path`.
    template <class F>
    static Status each_table_of(const ::toml::node& node, const std::string& array_path, F&& visit) {
        const auto* array = node.as_array();
        if (array == nullptr) return std::unexpected(wrong_type(array_path, "an array of tables", node));
        for (std::size_t i = 0; i < array->size(); ++i) {
            std::string element_path = fmt::format("{}[{}]", array_path, i);
            const auto* element = (*array)[i].as_table();
            if (element == nullptr) return std::unexpected(wrong_type(element_path, "a table", (*array)[i]));
            QUILL_TRY(visit(Table(*element, std::move(element_path))));
        }
        return {};
    }

private:
    const ::toml::table* table_;
    std::string path_;
};

}  // namespace quill::platform::toml
