/*
 * Parses NeoForge mods.toml and Fabric fabric.mod.json manifests into typed structs and renders
 * them back as ordered JSON. read_loader_manifest reads a file under a size cap and requires valid
 * UTF-8. It then picks the format by extension: ".json" in any letter case goes to the Fabric
 * reader, and anything else to the TOML reader. Field readers stop at the first missing or
 * mistyped field, and each parser wraps its error with a fixed context. The Fabric path parses the
 * text twice, once for checked access and once into an ordered document, so that the echoed
 * authors, entrypoints and mixins keep the manifest's own order.
 */
#include "mods/manifest.hpp"

#include <limits>

#include "platform/fs.hpp"
#include "platform/json_budget.hpp"
#include "platform/toml.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace quill::mods {

namespace json = platform::json;
namespace toml = platform::toml;

namespace {

// Used as max_depth in both Fabric passes, so the ordered copy cannot nest deeper than the checked
// one.
constexpr std::size_t MAX_MANIFEST_DEPTH = 32;

// ---- TOML ----

Result<ModEntry> read_mod_entry(const toml::Table& t) {
    // modId and version are required. Any error from the table reader ends the entry.
    ModEntry mod;
    auto mod_id = QUILL_TRY(t.string("modId"));
    auto version = QUILL_TRY(t.string("version"));
    mod.mod_id = std::move(mod_id);
    mod.version = std::move(version);
    // Each key is paired with a pointer to its member, so one loop fills all four optional
    // strings. An absent key leaves the member unset.
    for (auto [key, field] : {std::pair{"displayName", &mod.display_name}, std::pair{"description", &mod.description},
                              std::pair{"authors", &mod.authors}, std::pair{"side", &mod.side}}) {
        *field = QUILL_TRY(t.optional_string(key));
    }
    return mod;
}

Result<Dependency> read_dependency(const toml::Table& t) {
    Dependency dep;
    dep.mod_id = QUILL_TRY(t.string("modId"));
    auto type = QUILL_TRY(t.optional_string("type"));
    // An absent type becomes "" rather than unset, so to_json writes an empty string instead of
    // null.
    dep.type = type.value_or("");
    // mandatory keeps three states: true, false, or absent.
    dep.mandatory = QUILL_TRY(t.optional_boolean("mandatory"));
    for (auto [key, field] : {std::pair{"versionRange", &dep.version_range}, std::pair{"ordering", &dep.ordering},
                              std::pair{"side", &dep.side}}) {
        *field = QUILL_TRY(t.optional_string(key));
    }
    return dep;
}

Result<ModsToml> read_mods_toml(const toml::Table& t) {
    ModsToml manifest;
    // modLoader and loaderVersion are required; license is optional.
    manifest.mod_loader = QUILL_TRY(t.string("modLoader"));
    manifest.loader_version = QUILL_TRY(t.string("loaderVersion"));
    manifest.license = QUILL_TRY(t.optional_string("license"));

    // Each table under "mods" is read in order, and the first bad one fails the whole manifest.
    QUILL_TRY(t.each_table("mods", [&](const toml::Table& entry) -> Status {
        auto mod = QUILL_TRY(read_mod_entry(entry));
        manifest.mods.push_back(std::move(mod));
        return {};
    }));

    auto deps = QUILL_TRY(t.optional_table("dependencies"));
    if (deps) {
        for (const auto& [key, node] : deps->value()) {
            std::string id(key.str());
            // operator[] creates the entry first, so an id whose array holds no tables still
            // appears with an empty list.
            auto& list = manifest.dependencies[id];
            // key_path names the dependency id in any error path.
            QUILL_TRY(toml::Table::each_table_of(node, deps->key_path(id), [&](const toml::Table& entry) -> Status {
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
    // An absent key gives an empty map. Keys come back in the std::map's sorted order, not source
    // order.
    if (!object) return out;
    for (const auto& [id, value] : object->value().items()) {
        // Every value must be a string; the path names the offending id.
        auto text = QUILL_TRY(json::as_string(value, object->key_path(id)));
        out.emplace(id, std::move(text));
    }
    return out;
}

// `doc` is used for the type checks and `ordered` for the values that are copied. Both come from
// the same text, so the `.at` lookups below find every key the checks found.
Result<FabricModJson> read_fabric(const json::Value& doc, const json::Ordered& ordered) {
    auto root = QUILL_TRY(json::Object::of(doc));
    const json::Object& o = root;
    FabricModJson m;

    auto schema = QUILL_TRY(o.optional_u64("schemaVersion"));
    if (schema) {
        // Values above 4294967295 fail; for example, 4294967296 gives "schemaVersion: integer
        // 4294967296 out of range". An absent schemaVersion leaves the struct's default.
        if (*schema > std::numeric_limits<std::uint32_t>::max()) {
            return fail("schemaVersion: integer {} out of range", *schema);
        }
        m.schema_version = static_cast<std::uint32_t>(*schema);
    }
    m.id = QUILL_TRY(o.string("id"));
    m.version = QUILL_TRY(o.string("version"));
    m.name = QUILL_TRY(o.optional_string("name"));
    m.description = QUILL_TRY(o.optional_string("description"));

    auto authors = QUILL_TRY(o.optional_array("authors"));
    // Only the array type is checked; the elements are copied whole, whatever their types.
    if (authors) m.authors.assign(ordered.at("authors").begin(), ordered.at("authors").end());

    for (auto [key, field] : {std::pair{"depends", &m.depends}, std::pair{"recommends", &m.recommends},
                              std::pair{"suggests", &m.suggests}, std::pair{"breaks", &m.breaks}}) {
        *field = QUILL_TRY(read_text_map(o, key));
    }

    auto entrypoints = QUILL_TRY(o.optional_object("entrypoints"));
    if (entrypoints) {
        for (const auto& [key, value] : entrypoints->value().items()) {
            // The result is discarded; this only checks that the member is an array.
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
    // An absent value becomes JSON null, so to_json always writes the key.
    return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

}  // namespace

Result<ModsToml> parse_mods_toml(std::string_view text) {
    auto root = toml::parse(text);
    // Syntax errors and field errors share the same "parse mod manifest" context.
    if (!root) return wrap(root.error(), "parse mod manifest");
    auto manifest = read_mods_toml(toml::Table(*root));
    if (!manifest) return wrap(manifest.error(), "parse mod manifest");
    return manifest;
}

Result<FabricModJson> parse_fabric_mod_json(std::string_view text) {
    // The report echoes authors, entrypoints and mixins, indented by depth: real manifests
    // nest a few levels, and the bound keeps a hostile one's report small.
    const json::ParseOptions options{.byte_bound = MAX_MANIFEST_SIZE, .max_depth = MAX_MANIFEST_DEPTH};
    // The ordered pass runs inside the callback, so only after the strict read has accepted the
    // text.
    auto manifest = json::read(text, options, [&](const json::Value& doc) -> Result<FabricModJson> {
        // The strict reader has accepted the text; this second pass only keeps member order.
        auto ordered = QUILL_TRY(json::parse_ordered(text, options));
        return read_fabric(doc, ordered);
    });
    if (!manifest) return wrap(manifest.error(), "parse fabric.mod.json");
    return manifest;
}

Result<LoaderManifest> read_loader_manifest(const std::filesystem::path& path) {
    // The file is read under MAX_MANIFEST_SIZE. Every error from here on is wrapped with "read
    // <path>".
    auto text = platform::read_file(path, MAX_MANIFEST_SIZE);
    if (!text) return wrap(text.error(), "read {}", path.string());
    // UTF-8 is checked before parsing, so both parsers only see valid UTF-8 text.
    if (!platform::is_valid_utf8(*text)) {
        return wrap(Error("stream did not contain valid UTF-8"), "read {}", path.string());
    }
    std::string extension = path.filename().extension().string();
    // Size 5 means a dot plus four characters, and OR-ing 0x20 lowercases ASCII letters. So
    // ".JSON" and ".Json" both match.
    bool is_json = extension.size() == 5 && std::equal(extension.begin() + 1, extension.end(), "json",
                                                       [](char a, char b) { return (a | 0x20) == b; });
    if (is_json) {
        auto fabric = QUILL_TRY(parse_fabric_mod_json(*text));
        return Fabric{std::move(fabric)};
    }
    // Every other name, such as "mods.toml" or one with no extension, is read as TOML.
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
            // An absent mandatory is written as null, keeping its three states apart.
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
    // schemaVersion is always written, even when the source omitted it.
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
    // The result is a one-key object whose key names the loader.
    if (const auto* neoforge = std::get_if<NeoForge>(&manifest)) {
        out["NeoForge"] = to_json(neoforge->manifest);
    } else {
        out["Fabric"] = to_json(std::get<Fabric>(manifest).manifest);
    }
    return out;
}

}  // namespace quill::mods
