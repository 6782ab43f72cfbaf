/*
 * Turns version documents into Version values and decides what applies on one machine.
 * parse_version hands the text to the JSON reader with read_version, which validates every path,
 * id and sha1 while reading libraries through read_library, argument lists through read_arguments
 * and rule lists through read_rules, and caps their counts. resolve_version follows inheritsFrom
 * through a caller-supplied loader and folds each parent in with merge_versions. library_files and
 * arguments_for then filter the merged result through rules_allow for an Environment. Maven names
 * link these steps: parse_maven_name checks a name, maven_path gives its download path, and
 * maven_key gives its identity for merging and de-duplication.
 */
#include "install/version.hpp"

#include <algorithm>
#include <limits>
#include <regex>
#include <set>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/json_budget.hpp"
#include "platform/try.hpp"

namespace quill::install {

namespace json = platform::json;

namespace {

// Only the three 32-bit x86 spellings collapse to "x86", so a rule naming "i386" matches an
// environment reporting "i686"; every other name compares as written, and "x86_64" never equals
// "x86".
std::string normalise_arch(std::string_view arch) {
    if (arch == "x86" || arch == "i386" || arch == "i686") return "x86";
    return std::string(arch);
}

// Any pattern this rejects or cannot compile simply does not match. It is searched for anywhere in
// the version, not matched whole, so "^10\\." matches "10.15.7".
bool os_version_matches(const std::string& pattern, const std::string& version) {
    // A pattern comes from a download and the standard library's regex recurses as it compiles
    // and matches: a short pattern without counted repetitions keeps the automaton (and so the
    // depth) in proportion to its text, and the polynomial mode keeps matching from
    // backtracking exponentially.
    if (pattern.size() > MAX_RULE_REGEX || pattern.find('{') != std::string::npos) return false;
    try {
        auto flags = std::regex::ECMAScript;
#if defined(__GLIBCXX__)
        // __polynomial is a libstdc++ extension flag; under other standard libraries the pattern
        // compiles with plain ECMAScript.
        flags |= std::regex_constants::__polynomial;
#endif
        std::regex re(pattern, flags);
        return std::regex_search(version, re);
    } catch (const std::regex_error&) {
        // A bad pattern makes the rule inapplicable instead of failing the document, so an allow
        // rule that depends on it allows nothing and a disallow rule that depends on it blocks
        // nothing.
        return false;
    }
}

// Accepts both cases; lower_sha1 folds the upper-case letters afterwards.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_maven_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '+';
}

}  // namespace

// Each condition the rule gives must hold, and absent ones are ignored, so a rule with no os and
// no features matches everywhere.
bool rule_matches(const Rule& rule, const Environment& env) {
    if (rule.os_name && *rule.os_name != env.os_name) return false;
    if (rule.os_arch && normalise_arch(*rule.os_arch) != normalise_arch(env.os_arch)) return false;
    if (rule.os_version && !os_version_matches(*rule.os_version, env.os_version)) return false;
    for (const auto& [name, want] : rule.features) {
        auto it = env.features.find(name);
        // A feature missing from env counts as false, so a rule requiring {"is_demo_user": false}
        // matches when env.features lacks that key.
        bool have = it != env.features.end() && it->second;
        if (have != want) return false;
    }
    return true;
}

bool rules_allow(const std::vector<Rule>& rules, const Environment& env) {
    if (rules.empty()) return true;
    bool allowed = false;
    for (const auto& rule : rules) {
        // Every match overwrites the result, so order matters. With [allow, disallow os "osx"],
        // osx ends false and linux ends true. With only [allow os "osx"], linux matches nothing
        // and stays false.
        if (rule_matches(rule, env)) allowed = rule.allow;
    }
    return allowed;
}

std::optional<std::string> lower_sha1(std::string_view text) {
    // The length is checked first, so a 39- or 41-character string fails before any character is
    // examined.
    if (text.size() != 40 || !std::all_of(text.begin(), text.end(), is_hex)) return std::nullopt;
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    // "C:" (or "C:x") would name a drive where the path is used on Windows.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        return false;
    }
    std::size_t start = 0;
    // Splits on '/' and checks each part, so "a//b", a trailing "a/", "a/./b" and "a/../b" are all
    // rejected by an empty, "." or ".." part.
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// "1.20.1" passes, while "a/b" fails here even though it is a safe relative path.
bool is_safe_component(std::string_view name) {
    return is_safe_relative_path(name) && name.find('/') == std::string_view::npos;
}

Result<MavenName> parse_maven_name(std::string_view name) {
    MavenName out;
    std::string_view rest = name;
    // The extension is cut at the first '@' before any colon is looked at, so "g:a:v@zip" gives
    // extension "zip"; a ':' after the '@' stays in the extension and fails the character check
    // below.
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        out.extension = std::string(rest.substr(at + 1));
        rest = rest.substr(0, at);
    }
    std::vector<std::string_view> parts;
    // "g:a:v" splits into three parts, and "g:a:v:" into four with an empty classifier; an empty
    // string still gives one part, so the count check below covers it.
    while (true) {
        auto colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() < 3 || parts.size() > 4) {
        return fail("maven name \"{}\": expected group:artifact:version[:classifier][@extension]", name);
    }
    out.group = std::string(parts[0]);
    out.artifact = std::string(parts[1]);
    out.version = std::string(parts[2]);
    if (parts.size() == 4) out.classifier = std::string(parts[3]);
    // The classifier is exempt from the emptiness check because three-part names have none; the
    // four-part case is caught on the next check instead. The extension defaults to "jar", so only
    // an explicit empty "@" leaves it empty.
    for (const std::string* part : {&out.group, &out.artifact, &out.version, &out.classifier, &out.extension}) {
        if (part->empty() && part != &out.classifier) return fail("maven name \"{}\": empty part", name);
        if (!std::all_of(part->begin(), part->end(), is_maven_char)) {
            return fail("maven name \"{}\": unexpected character", name);
        }
    }
    if (parts.size() == 4 && out.classifier.empty()) return fail("maven name \"{}\": empty part", name);
    // Dots become directories: "..", a leading dot or two dots in a row would not stay put.
    if (!is_safe_relative_path(maven_path(out))) return fail("maven name \"{}\": unsafe path", name);
    return out;
}

// "org.lwjgl:lwjgl:3.3.1:natives-linux" gives
// "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar".
std::string maven_path(const MavenName& name) {
    std::string group = name.group;
    std::replace(group.begin(), group.end(), '.', '/');
    std::string file = name.artifact + "-" + name.version;
    if (!name.classifier.empty()) file += "-" + name.classifier;
    return fmt::format("{}/{}/{}/{}.{}", group, name.artifact, name.version, file, name.extension);
}

// The version is left out, so two versions of one library share a key; merge_versions relies on
// this to let a child's library replace its parent's.
std::string maven_key(const MavenName& name) {
    std::string key = name.group + ":" + name.artifact;
    if (!name.classifier.empty()) key += ":" + name.classifier;
    return key;
}

namespace {

// An absent or empty sha1 is "none given"; anything else must be one.
Result<std::string> read_sha1(const json::Object& object, std::string_view key) {
    auto text = QUILL_TRY(object.optional_string(key));
    if (!text || text->empty()) return std::string();
    auto sha1 = lower_sha1(*text);
    // The error names the key path, and an empty string was already taken as "none given" above.
    if (!sha1) return fail("{}: sha1 is not 40 hex digits", object.key_path(key));
    return std::move(*sha1);
}

Status check_path(const std::string& path, std::string_view where) {
    if (!is_safe_relative_path(path)) return fail("{}: unsafe path \"{}\"", where, path);
    return {};
}

Status check_component(const std::string& name, std::string_view where) {
    if (!is_safe_component(name)) return fail("{}: \"{}\" is not a safe file name", where, name);
    return {};
}

// {url, sha1?, size?, path?}; `path` wins over the document's when given.
Result<FileRef> read_file_ref(const json::Object& object, std::optional<std::string> path) {
    FileRef out;
    out.url = QUILL_TRY(object.string("url"));
    out.sha1 = QUILL_TRY(read_sha1(object, "sha1"));
    out.size = QUILL_TRY(object.optional_u64("size"));
    // A caller-supplied path is not checked here; each caller builds it from parts already
    // validated (a parsed maven name, a checked version id or log id). Only a path read from the
    // document goes through check_path.
    if (path) {
        out.path = std::move(*path);
    } else {
        out.path = QUILL_TRY(object.string("path"));
        QUILL_TRY(check_path(out.path, object.key_path("path")));
    }
    return out;
}

// An absent key leaves `out` untouched, so the field keeps its default empty string and empty
// means "not given".
Status read_text_into(const json::Object& object, std::string_view key, std::string& out) {
    auto text = QUILL_TRY(object.optional_string(key));
    if (text) out = std::move(*text);
    return {};
}

Result<Rule> read_rule(const json::Object& object) {
    Rule rule;
    auto action = QUILL_TRY(object.string("action"));
    if (action == "allow") {
        rule.allow = true;
    } else if (action == "disallow") {
        rule.allow = false;
    } else {
        // An unknown action fails the whole document instead of being skipped.
        return fail("{}: unknown action \"{}\"", object.key_path("action"), action);
    }
    if (auto os = QUILL_TRY(object.optional_object("os"))) {
        rule.os_name = QUILL_TRY(os->optional_string("name"));
        rule.os_arch = QUILL_TRY(os->optional_string("arch"));
        rule.os_version = QUILL_TRY(os->optional_string("version"));
    }
    if (auto features = QUILL_TRY(object.optional_object("features"))) {
        for (const auto& [name, value] : features->value().items()) {
            // Every feature value is read as a boolean; a failed read is returned from the rule.
            rule.features[name] = QUILL_TRY(features->boolean(name));
        }
    }
    return rule;
}

Result<std::vector<Rule>> read_rules(const json::Object& object) {
    std::vector<Rule> rules;
    const json::Value* array = QUILL_TRY(object.optional_array("rules"));
    // No "rules" key gives an empty list, which rules_allow treats as allowed.
    if (array == nullptr) return rules;
    rules.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto entry = QUILL_TRY(json::Object::of((*array)[i], object.element_path("rules", i)));
        rules.push_back(QUILL_TRY(read_rule(entry)));
    }
    return rules;
}

Result<std::vector<std::string>> read_strings(const json::Value& array, const json::Object& owner,
                                              std::string_view key) {
    std::vector<std::string> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        out.push_back(QUILL_TRY(json::as_string(array[i], owner.element_path(key, i))));
    }
    return out;
}

// Two layouts are read: a "downloads" object giving the artifact and classifiers, or an older
// entry that gives only a repository url plus optional sha1/size. With "downloads" but no
// "artifact", the library has no artifact and may contribute only natives.
Result<Library> read_library(const json::Object& object) {
    Library lib;
    lib.name = QUILL_TRY(object.string("name"));
    auto maven = parse_maven_name(lib.name);
    // One message: the JSON reader keeps only the outermost text of what it is handed.
    if (!maven) return fail("{}: {}", object.key_path("name"), maven.error().message());
    lib.maven = std::move(*maven);
    lib.rules = QUILL_TRY(read_rules(object));

    auto downloads = QUILL_TRY(object.optional_object("downloads"));
    if (downloads) {
        if (auto artifact = QUILL_TRY(downloads->optional_object("artifact"))) {
            // Older documents leave the path out; it is the name's place in the repository.
            std::optional<std::string> path;
            if (!artifact->has("path")) path = maven_path(lib.maven);
            lib.artifact = QUILL_TRY(read_file_ref(*artifact, std::move(path)));
        }
        if (auto classifiers = QUILL_TRY(downloads->optional_object("classifiers"))) {
            for (const auto& [name, value] : classifiers->value().items()) {
                auto entry = QUILL_TRY(json::Object::of(value, classifiers->key_path(name)));
                lib.classifiers.emplace(name, QUILL_TRY(read_file_ref(entry, std::nullopt)));
            }
        }
    } else {
        auto base = QUILL_TRY(object.optional_string("url"));
        std::string repository = base && !base->empty() ? std::move(*base) : std::string(DEFAULT_LIBRARY_REPOSITORY);
        if (!repository.ends_with('/')) repository += '/';
        FileRef file;
        file.path = maven_path(lib.maven);
        file.url = repository + file.path;
        file.sha1 = QUILL_TRY(read_sha1(object, "sha1"));
        file.size = QUILL_TRY(object.optional_u64("size"));
        lib.artifact = std::move(file);
    }

    if (auto natives = QUILL_TRY(object.optional_object("natives"))) {
        for (const auto& [os, value] : natives->value().items()) {
            // Each value must be a string classifier; the map is keyed by OS name and read by
            // library_files.
            lib.natives.emplace(os, QUILL_TRY(natives->string(os)));
        }
    }
    if (auto extract = QUILL_TRY(object.optional_object("extract"))) {
        // Even an empty "extract" object marks the natives jar for unpacking.
        lib.extract = true;
        if (const json::Value* exclude = QUILL_TRY(extract->optional_array("exclude"))) {
            lib.extract_exclude = QUILL_TRY(read_strings(*exclude, *extract, "exclude"));
        }
    }
    return lib;
}

Status read_arguments(const json::Object& arguments, std::string_view key, std::vector<Argument>& out,
                      std::size_t& count) {
    const json::Value* array = QUILL_TRY(arguments.optional_array(key));
    if (array == nullptr) return {};
    // Checked before reserve, so a huge array is refused without allocating. count never exceeds
    // MAX_ARGUMENTS here, so the subtraction cannot wrap. With count 9,990 and 20 entries, 20 > 10
    // fails.
    if (array->size() > MAX_ARGUMENTS - count) {
        return fail(ErrorKind::TooLarge, "more than {} arguments", MAX_ARGUMENTS);
    }
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        const json::Value& item = (*array)[i];
        std::string path = arguments.element_path(key, i);
        Argument argument;
        // A bare string becomes an argument with no rules, which is always allowed.
        if (item.is_string()) {
            argument.values.push_back(item.get<std::string>());
        } else {
            auto entry = QUILL_TRY(json::Object::of(item, path));
            argument.rules = QUILL_TRY(read_rules(entry));
            const json::Value* value = entry.find("value");
            if (value == nullptr) return fail("missing key \"{}\"", entry.key_path("value"));
            // "value" may be a single string or an array of strings; any other type fails in
            // as_string or read_strings.
            if (value->is_array()) {
                argument.values = QUILL_TRY(read_strings(*value, entry, "value"));
            } else {
                argument.values.push_back(QUILL_TRY(json::as_string(*value, entry.key_path("value"))));
            }
        }
        // An entry counts once even with no values, so empty entries cannot pile up either.
        count += std::max<std::size_t>(1, argument.values.size());
        if (count > MAX_ARGUMENTS) return fail(ErrorKind::TooLarge, "more than {} arguments", MAX_ARGUMENTS);
        out.push_back(std::move(argument));
    }
    return {};
}

Result<Version> read_version(const json::Value& value) {
    auto root = QUILL_TRY(json::Object::of(value));
    Version v;
    v.id = QUILL_TRY(root.string("id"));
    // The id must be a single component because it names versions/<id>/ and the client jar path
    // built below.
    QUILL_TRY(check_component(v.id, "id"));
    QUILL_TRY(read_text_into(root, "type", v.type));
    QUILL_TRY(read_text_into(root, "mainClass", v.main_class));
    QUILL_TRY(read_text_into(root, "inheritsFrom", v.inherits_from));
    // Empty means "no parent", so only a given name is checked.
    if (!v.inherits_from.empty()) QUILL_TRY(check_component(v.inherits_from, "inheritsFrom"));
    QUILL_TRY(read_text_into(root, "assets", v.assets));
    if (!v.assets.empty()) QUILL_TRY(check_component(v.assets, "assets"));
    QUILL_TRY(read_text_into(root, "minecraftArguments", v.minecraft_arguments));
    QUILL_TRY(read_text_into(root, "releaseTime", v.release_time));

    if (auto downloads = QUILL_TRY(root.optional_object("downloads"))) {
        if (auto client = QUILL_TRY(downloads->optional_object("client"))) {
            // The client jar's path is fixed from the already-checked id, not taken from the
            // document.
            v.client = QUILL_TRY(read_file_ref(*client, fmt::format("versions/{}/{}.jar", v.id, v.id)));
        }
    }
    if (auto index = QUILL_TRY(root.optional_object("assetIndex"))) {
        AssetIndexRef ref;
        ref.id = QUILL_TRY(index->string("id"));
        QUILL_TRY(check_component(ref.id, index->key_path("id")));
        ref.sha1 = QUILL_TRY(read_sha1(*index, "sha1"));
        // "size" is required for the asset index, while "totalSize" may be missing and then reads
        // as 0.
        ref.size = QUILL_TRY(index->u64("size"));
        ref.total_size = QUILL_TRY(index->optional_u64("totalSize")).value_or(0);
        ref.url = QUILL_TRY(index->string("url"));
        v.asset_index = std::move(ref);
    }
    if (auto java = QUILL_TRY(root.optional_object("javaVersion"))) {
        JavaRequirement req;
        req.component = QUILL_TRY(java->string("component"));
        QUILL_TRY(check_component(req.component, java->key_path("component")));
        auto major = QUILL_TRY(java->u64("majorVersion"));
        // Range-checked before narrowing, so a value such as 4294967296 fails instead of wrapping
        // to 0.
        if (major > std::numeric_limits<unsigned>::max()) {
            return fail("{}: integer {} out of range", java->key_path("majorVersion"), major);
        }
        req.major_version = static_cast<unsigned>(major);
        v.java_version = std::move(req);
    }

    if (const json::Value* libraries = QUILL_TRY(root.optional_array("libraries"))) {
        // Checked before reserve, so an oversized array allocates nothing.
        if (libraries->size() > MAX_LIBRARIES) {
            return fail(ErrorKind::TooLarge, "more than {} libraries", MAX_LIBRARIES);
        }
        v.libraries.reserve(libraries->size());
        for (std::size_t i = 0; i < libraries->size(); ++i) {
            auto entry = QUILL_TRY(json::Object::of((*libraries)[i], root.element_path("libraries", i)));
            v.libraries.push_back(QUILL_TRY(read_library(entry)));
        }
    }

    if (auto arguments = QUILL_TRY(root.optional_object("arguments"))) {
        // Set as soon as the object exists, even if both lists are missing or empty.
        v.has_arguments = true;
        std::size_t count = 0;
        // Game arguments are read first, so they use up the shared count before jvm arguments.
        QUILL_TRY(read_arguments(*arguments, "game", v.game_arguments, count));
        QUILL_TRY(read_arguments(*arguments, "jvm", v.jvm_arguments, count));
    }

    if (auto logging = QUILL_TRY(root.optional_object("logging"))) {
        if (auto client = QUILL_TRY(logging->optional_object("client"))) {
            Logging log;
            log.argument = QUILL_TRY(client->string("argument"));
            log.type = QUILL_TRY(client->string("type"));
            auto file = QUILL_TRY(client->object("file"));
            log.id = QUILL_TRY(file.string("id"));
            QUILL_TRY(check_component(log.id, file.key_path("id")));
            // The log file's path comes from the checked id.
            log.file = QUILL_TRY(read_file_ref(file, "log_configs/" + log.id));
            v.logging = std::move(log);
        }
    }
    return v;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    // The size is refused before parsing starts; the same bound is also handed to the reader.
    if (text.size() > platform::http::MAX_DOCUMENT_SIZE) {
        return fail(ErrorKind::TooLarge, "Failed to read JSON: document is {} bytes, more than {}", text.size(),
                    platform::http::MAX_DOCUMENT_SIZE);
    }
    return json::read(text, {.byte_bound = platform::http::MAX_DOCUMENT_SIZE}, read_version);
}

Version merge_versions(const Version& child, const Version& parent) {
    Version out;
    // An empty string counts as "not set", so a child cannot clear a parent's text field by giving
    // it empty.
    auto pick = [](const std::string& mine, const std::string& theirs) { return mine.empty() ? theirs : mine; };
    out.id = pick(child.id, parent.id);
    out.type = pick(child.type, parent.type);
    out.main_class = pick(child.main_class, parent.main_class);
    // The parent's link is taken, so resolve_version's loop climbs one more level each time it
    // merges.
    out.inherits_from = parent.inherits_from;
    out.assets = pick(child.assets, parent.assets);
    out.minecraft_arguments = pick(child.minecraft_arguments, parent.minecraft_arguments);
    out.release_time = pick(child.release_time, parent.release_time);
    out.client = child.client ? child.client : parent.client;
    out.asset_index = child.asset_index ? child.asset_index : parent.asset_index;
    out.java_version = child.java_version ? child.java_version : parent.java_version;
    out.logging = child.logging ? child.logging : parent.logging;
    out.has_arguments = child.has_arguments || parent.has_arguments;

    // Only the child's keys are recorded. A parent library is dropped when the child has one with
    // the same key, but duplicates within either list are both kept.
    std::set<std::string> keys;
    out.libraries.reserve(child.libraries.size() + parent.libraries.size());
    for (const auto& lib : child.libraries) {
        keys.insert(maven_key(lib.maven));
        out.libraries.push_back(lib);
    }
    for (const auto& lib : parent.libraries) {
        if (!keys.contains(maven_key(lib.maven))) out.libraries.push_back(lib);
    }

    auto join = [](const std::vector<Argument>& first, const std::vector<Argument>& second) {
        std::vector<Argument> all;
        all.reserve(first.size() + second.size());
        all.insert(all.end(), first.begin(), first.end());
        all.insert(all.end(), second.begin(), second.end());
        return all;
    };
    // Parent values come first, so parent jvm [-Xss1M] and child [-Dx=1] give [-Xss1M, -Dx=1].
    out.game_arguments = join(parent.game_arguments, child.game_arguments);
    out.jvm_arguments = join(parent.jvm_arguments, child.jvm_arguments);
    return out;
}

Result<Version> resolve_version(std::string_view id, const std::function<Result<Version>(std::string_view id)>& load) {
    // The starting id is marked seen at once, so a document that inherits from itself fails as a
    // loop.
    std::set<std::string, std::less<>> seen{std::string(id)};
    Version merged = QUILL_TRY(load(id));
    std::size_t documents = 1;
    // A→B→A runs as follows: load A (documents 1), mark and load B (2), and the merge leaves
    // inherits_from A, which is already seen, so it fails. Before a ninth document would load,
    // documents is 8 and the depth error is returned.
    while (!merged.inherits_from.empty()) {
        std::string next = merged.inherits_from;
        if (seen.contains(next)) return fail(ErrorKind::Malformed, "version inheritance loop at {}", next);
        if (documents == MAX_INHERITANCE_DEPTH)
            return fail(ErrorKind::Malformed, "version inheritance deeper than {}", MAX_INHERITANCE_DEPTH);
        seen.insert(next);
        Version parent = QUILL_TRY(load(next));
        ++documents;
        // `merged` is passed as the child, so everything gathered so far wins over each newly
        // loaded ancestor.
        merged = merge_versions(merged, parent);
    }
    return merged;
}

Result<std::vector<LibraryFile>> library_files(const Version& version, const Environment& env) {
    std::vector<LibraryFile> out;
    std::set<std::string, std::less<>> paths;
    // The first file with a given path wins; a later one with the same path is dropped along with
    // its native and extract flags.
    auto add = [&](LibraryFile file) {
        if (paths.insert(file.file.path).second) out.push_back(std::move(file));
    };
    for (const auto& lib : version.libraries) {
        if (!rules_allow(lib.rules, env)) continue;
        // The artifact is added before the native file, giving the document order the header
        // promises.
        if (lib.artifact) add(LibraryFile{.file = *lib.artifact, .key = maven_key(lib.maven)});
        auto native = lib.natives.find(env.os_name);
        if (native == lib.natives.end()) continue;
        std::string classifier = native->second;
        // 7 is the length of "${arch}". "natives-windows-${arch}" with bits 64 becomes
        // "natives-windows-64", and the search resumes after the inserted digits.
        for (std::size_t at = classifier.find("${arch}"); at != std::string::npos;
             at = classifier.find("${arch}", at)) {
            std::string bits = std::to_string(env.bits);
            classifier.replace(at, 7, bits);
            at += bits.size();
        }
        auto file = lib.classifiers.find(classifier);
        if (file == lib.classifiers.end()) {
            // Only a library that passed its rules and names this OS can raise this error.
            return fail("library {}: no download for natives classifier {}", lib.name, classifier);
        }
        // The classifier goes into the key, so a natives jar's key differs from its library's
        // artifact key.
        MavenName key = lib.maven;
        key.classifier = classifier;
        add(LibraryFile{.file = file->second,
                        .native = true,
                        .extract = lib.extract,
                        .extract_exclude = lib.extract_exclude,
                        .key = maven_key(key)});
    }
    return out;
}

// Rule-less arguments always pass, so plain strings are kept in place among the filtered entries.
std::vector<std::string> arguments_for(const std::vector<Argument>& args, const Environment& env) {
    std::vector<std::string> out;
    for (const auto& arg : args) {
        if (!rules_allow(arg.rules, env)) continue;
        out.insert(out.end(), arg.values.begin(), arg.values.end());
    }
    return out;
}

}  // namespace quill::install
