#include "mods/manifest.hpp"

#include <limits>

#include <toml++/toml.h>

#include "platform/fs.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace quill::mods {

namespace json = platform::json;

namespace {

// ---- TOML ----

const char* toml_type_name(const toml::node& node) {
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

std::string toml_path(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

Error toml_wrong_type(std::string_view path, const char* want, const toml::node& got) {
    return Error(fmt::format("{}: expected {}, found {}", path, want, toml_type_name(got)));
}

// Typed access to one TOML table; messages name the key with its path from the root.
struct TomlTable {
    const toml::table& table;
    std::string path;

    std::string key_path(std::string_view key) const { return toml_path(path, key); }

    Result<std::optional<std::string>> optional_string(std::string_view key) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::optional<std::string>{};
        const auto* text = node->as_string();
        if (text == nullptr) return std::unexpected(toml_wrong_type(key_path(key), "a string", *node));
        return std::optional<std::string>(text->get());
    }

    Result<std::string> string(std::string_view key) const {
        auto text = QUILL_TRY(optional_string(key));
        if (!text) return fail("missing key \"{}\"", key_path(key));
        return std::move(*text);
    }

    Result<std::optional<bool>> optional_boolean(std::string_view key) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::optional<bool>{};
        const auto* flag = node->as_boolean();
        if (flag == nullptr) return std::unexpected(toml_wrong_type(key_path(key), "a boolean", *node));
        return std::optional<bool>(flag->get());
    }

    // Visits every table of an optional array of tables.
    template <class F>
    Status each_table(std::string_view key, F&& visit) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return {};
        return each_table_of(*node, key_path(key), std::forward<F>(visit));
    }

    template <class F>
    static Status each_table_of(const toml::node& node, const std::string& array_path, F&& visit) {
        const auto* array = node.as_array();
        if (array == nullptr) return std::unexpected(toml_wrong_type(array_path, "an array of tables", node));
        for (std::size_t i = 0; i < array->size(); ++i) {
            std::string element_path = fmt::format("{}[{}]", array_path, i);
            const auto* element = (*array)[i].as_table();
            if (element == nullptr) return std::unexpected(toml_wrong_type(element_path, "a table", (*array)[i]));
            QUILL_TRY(visit(TomlTable{*element, element_path}));
        }
        return {};
    }
};

Result<ModEntry> read_mod_entry(const TomlTable& t) {
    ModEntry mod;
    auto mod_id = QUILL_TRY(t.string("modId"));
    auto version = QUILL_TRY(t.string("version"));
    mod.mod_id = std::move(mod_id);
    mod.version = std::move(version);
    for (auto [key, field] : {std::pair{"displayName", &mod.display_name}, std::pair{"description", &mod.description},
                              std::pair{"authors", &mod.authors}, std::pair{"side", &mod.side}}) {
        auto value = QUILL_TRY(t.optional_string(key));
        *field = std::move(value);
    }
    return mod;
}

Result<Dependency> read_dependency(const TomlTable& t) {
    Dependency dep;
    auto mod_id = QUILL_TRY(t.string("modId"));
    dep.mod_id = std::move(mod_id);
    auto type = QUILL_TRY(t.optional_string("type"));
    dep.type = type.value_or("");
    auto mandatory = QUILL_TRY(t.optional_boolean("mandatory"));
    dep.mandatory = mandatory;
    for (auto [key, field] : {std::pair{"versionRange", &dep.version_range}, std::pair{"ordering", &dep.ordering},
                              std::pair{"side", &dep.side}}) {
        auto value = QUILL_TRY(t.optional_string(key));
        *field = std::move(value);
    }
    return dep;
}

Result<ModsToml> read_mods_toml(const toml::table& root) {
    TomlTable t{root, ""};
    ModsToml manifest;
    auto loader = QUILL_TRY(t.string("modLoader"));
    auto loader_version = QUILL_TRY(t.string("loaderVersion"));
    auto license = QUILL_TRY(t.optional_string("license"));
    manifest.mod_loader = std::move(loader);
    manifest.loader_version = std::move(loader_version);
    manifest.license = std::move(license);

    QUILL_TRY(t.each_table("mods", [&](const TomlTable& entry) -> Status {
        auto mod = QUILL_TRY(read_mod_entry(entry));
        manifest.mods.push_back(std::move(mod));
        return {};
    }));

    if (const toml::node* deps = root.get("dependencies")) {
        const auto* table = deps->as_table();
        if (table == nullptr) return std::unexpected(toml_wrong_type("dependencies", "a table", *deps));
        for (const auto& [key, node] : *table) {
            std::string id(key.str());
            auto& list = manifest.dependencies[id];
            const auto path = toml_path("dependencies", id);
            QUILL_TRY(TomlTable::each_table_of(node, path, [&](const TomlTable& entry) -> Status {
                auto dep = QUILL_TRY(read_dependency(entry));
                list.push_back(std::move(dep));
                return {};
            }));
        }
    }
    return manifest;
}

// ---- JSON ----

Result<std::map<std::string, std::string>> read_text_map(const json::Object& o, std::string_view key) {
    std::map<std::string, std::string> out;
    auto object = QUILL_TRY(o.optional_object(key));
    if (!object) return out;
    for (const auto& [id, value] : object->value().items()) {
        auto text = QUILL_TRY(json::as_string(value, object->key_path(id)));
        out.emplace(id, std::move(text));
    }
    return out;
}

Result<FabricModJson> read_fabric(const json::Value& doc, const json::Ordered& ordered) {
    auto root = QUILL_TRY(json::Object::of(doc));
    const json::Object& o = root;
    FabricModJson m;

    auto schema = QUILL_TRY(o.optional_u64("schemaVersion"));
    if (schema) {
        if (*schema > std::numeric_limits<std::uint32_t>::max()) {
            return fail("schemaVersion: integer {} out of range", *schema);
        }
        m.schema_version = static_cast<std::uint32_t>(*schema);
    }
    auto id = QUILL_TRY(o.string("id"));
    auto version = QUILL_TRY(o.string("version"));
    auto name = QUILL_TRY(o.optional_string("name"));
    auto description = QUILL_TRY(o.optional_string("description"));
    m.id = std::move(id);
    m.version = std::move(version);
    m.name = std::move(name);
    m.description = std::move(description);

    auto authors = QUILL_TRY(o.optional_array("authors"));
    if (authors) m.authors.assign(ordered.at("authors").begin(), ordered.at("authors").end());

    for (auto [key, field] : {std::pair{"depends", &m.depends}, std::pair{"recommends", &m.recommends},
                              std::pair{"suggests", &m.suggests}, std::pair{"breaks", &m.breaks}}) {
        auto map = QUILL_TRY(read_text_map(o, key));
        *field = std::move(map);
    }

    auto entrypoints = QUILL_TRY(o.optional_object("entrypoints"));
    if (entrypoints) {
        for (const auto& [key, value] : entrypoints->value().items()) {
            QUILL_TRY(entrypoints->array(key));
            const auto& kept = ordered.at("entrypoints").at(key);
            m.entrypoints.emplace(key, std::vector<json::Ordered>(kept.begin(), kept.end()));
        }
    }

    auto mixins = QUILL_TRY(o.optional_array("mixins"));
    if (mixins) m.mixins.assign(ordered.at("mixins").begin(), ordered.at("mixins").end());
    return m;
}

json::Ordered optional_text(const std::optional<std::string>& value) {
    return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

}  // namespace

Result<ModsToml> parse_mods_toml(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return wrap(Error(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                      e.source().begin.column)),
                    "parse mod manifest");
    }
    auto manifest = read_mods_toml(root);
    if (!manifest) return wrap(manifest.error(), "parse mod manifest");
    return manifest;
}

Result<FabricModJson> parse_fabric_mod_json(std::string_view text) {
    auto manifest = json::read(text, [&](const json::Value& doc) -> Result<FabricModJson> {
        // The strict reader has accepted the text; this second pass only keeps member order.
        auto ordered = QUILL_TRY(json::parse_ordered(text));
        return read_fabric(doc, ordered);
    });
    if (!manifest) return wrap(manifest.error(), "parse fabric.mod.json");
    return manifest;
}

Result<LoaderManifest> read_loader_manifest(const std::filesystem::path& path) {
    auto text = platform::read_file(path, MAX_MANIFEST_SIZE);
    if (!text) return wrap(text.error(), "read {}", path.string());
    if (!platform::is_valid_utf8(*text)) {
        return wrap(Error("stream did not contain valid UTF-8"), "read {}", path.string());
    }
    std::string extension = path.filename().extension().string();
    bool is_json = extension.size() == 5 && std::equal(extension.begin() + 1, extension.end(), "json",
                                                       [](char a, char b) { return (a | 0x20) == b; });
    if (is_json) {
        auto fabric = QUILL_TRY(parse_fabric_mod_json(*text));
        return Fabric{std::move(fabric)};
    }
    auto neoforge = QUILL_TRY(parse_mods_toml(*text));
    return NeoForge{std::move(neoforge)};
}

json::Ordered to_json(const ModsToml& manifest) {
    json::Ordered mods = json::Ordered::array();
    for (const auto& mod : manifest.mods) {
        json::Ordered m;
        m["modId"] = mod.mod_id;
        m["version"] = mod.version;
        m["displayName"] = optional_text(mod.display_name);
        m["description"] = optional_text(mod.description);
        m["authors"] = optional_text(mod.authors);
        m["side"] = optional_text(mod.side);
        mods.push_back(std::move(m));
    }
    json::Ordered dependencies = json::Ordered::object();
    for (const auto& [id, list] : manifest.dependencies) {
        json::Ordered deps = json::Ordered::array();
        for (const auto& dep : list) {
            json::Ordered d;
            d["modId"] = dep.mod_id;
            d["type"] = dep.type;
            d["mandatory"] = dep.mandatory ? json::Ordered(*dep.mandatory) : json::Ordered(nullptr);
            d["versionRange"] = optional_text(dep.version_range);
            d["ordering"] = optional_text(dep.ordering);
            d["side"] = optional_text(dep.side);
            deps.push_back(std::move(d));
        }
        dependencies[id] = std::move(deps);
    }
    json::Ordered out;
    out["modLoader"] = manifest.mod_loader;
    out["loaderVersion"] = manifest.loader_version;
    out["license"] = optional_text(manifest.license);
    out["mods"] = std::move(mods);
    out["dependencies"] = std::move(dependencies);
    return out;
}

json::Ordered to_json(const FabricModJson& manifest) {
    auto text_map = [](const std::map<std::string, std::string>& map) {
        json::Ordered out = json::Ordered::object();
        for (const auto& [key, value] : map) out[key] = value;
        return out;
    };
    json::Ordered entrypoints = json::Ordered::object();
    for (const auto& [key, values] : manifest.entrypoints) entrypoints[key] = json::Ordered(values);
    json::Ordered out;
    out["schemaVersion"] = manifest.schema_version;
    out["id"] = manifest.id;
    out["version"] = manifest.version;
    out["name"] = optional_text(manifest.name);
    out["description"] = optional_text(manifest.description);
    out["authors"] = json::Ordered(manifest.authors);
    out["depends"] = text_map(manifest.depends);
    out["recommends"] = text_map(manifest.recommends);
    out["suggests"] = text_map(manifest.suggests);
    out["breaks"] = text_map(manifest.breaks);
    out["entrypoints"] = std::move(entrypoints);
    out["mixins"] = json::Ordered(manifest.mixins);
    return out;
}

json::Ordered to_json(const LoaderManifest& manifest) {
    json::Ordered out;
    if (const auto* neoforge = std::get_if<NeoForge>(&manifest)) {
        out["NeoForge"] = to_json(neoforge->manifest);
    } else {
        out["Fabric"] = to_json(std::get<Fabric>(manifest).manifest);
    }
    return out;
}

}  // namespace quill::mods
