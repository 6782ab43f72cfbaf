#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

// The game's version documents (a version's libraries, arguments, downloads) and the rules that
// pick what applies on this machine: pure readers and planners, no I/O.
namespace quill::install {

inline constexpr std::size_t MAX_LIBRARIES = 5'000;
inline constexpr std::size_t MAX_ARGUMENTS = 10'000;
inline constexpr std::size_t MAX_INHERITANCE_DEPTH = 8;

// What rules are evaluated against.
struct Environment {
    std::string os_name = "linux";  // "linux" | "windows" | "osx"
    // A rule's "x86" means 32-bit x86 ("x86", "i386", "i686"); other names compare as they stand.
    std::string os_arch = "x86_64";
    std::string os_version;                // searched by a rule's "version" regular expression
    std::map<std::string, bool> features;  // unset = false
    int bits = 64;                         // ${arch} in natives classifiers
};

struct Rule {
    bool allow = true;
    std::optional<std::string> os_name, os_arch, os_version;
    std::map<std::string, bool> features;
};

// Whether `rule` applies in `env` (every condition it gives holds). The version pattern is
// searched for (ECMAScript); one that does not compile, is longer than MAX_RULE_REGEX or has a
// counted repetition ('{') applies nowhere.
inline constexpr std::size_t MAX_RULE_REGEX = 256;
bool rule_matches(const Rule& rule, const Environment& env);
// Start disallowed; every matching rule sets the result to its action; the last matching rule
// wins. No rules: allowed.
bool rules_allow(const std::vector<Rule>& rules, const Environment& env);

// One file to download.
struct FileRef {
    std::string path;  // relative, '/'-separated, is_safe_relative_path()
    std::string url;
    std::string sha1;  // lower-case 40 hex digits, or empty when the document gives none
    std::optional<std::uint64_t> size;

    bool operator==(const FileRef&) const = default;
};

// `text` lowered when it is exactly 40 hex digits (a SHA-1), else nothing.
std::optional<std::string> lower_sha1(std::string_view text);

// A path that stays below the directory it is joined to: not empty, not absolute, no drive
// letter, no '\\' or NUL, no empty, "." or ".." component.
bool is_safe_relative_path(std::string_view path);
// One safe path component (a version id, an asset index id).
bool is_safe_component(std::string_view name);

struct MavenName {
    std::string group, artifact, version, classifier, extension = "jar";

    bool operator==(const MavenName&) const = default;
};
// "group:artifact:version[:classifier][@extension]"; every part non-empty, of letters, digits
// and ". - _ +", and the path it makes safe.
Result<MavenName> parse_maven_name(std::string_view name);
// "group/with/slashes/artifact/version/artifact-version[-classifier].extension"
std::string maven_path(const MavenName& name);
// "group:artifact[:classifier]": two libraries with the same key are one library.
std::string maven_key(const MavenName& name);

inline constexpr std::string_view DEFAULT_LIBRARY_REPOSITORY = "https://libraries.minecraft.net/";

struct Library {
    std::string name;
    MavenName maven;
    std::vector<Rule> rules;
    // downloads.artifact, or the file at `url` (a Maven repository base; DEFAULT_LIBRARY_REPOSITORY
    // when the entry has neither) + maven_path, with the entry's sha1/size when it has them.
    std::optional<FileRef> artifact;
    std::map<std::string, FileRef> classifiers;  // downloads.classifiers
    std::map<std::string, std::string> natives;  // os name → classifier (may hold "${arch}")
    std::vector<std::string> extract_exclude;    // extract.exclude
    bool extract = false;                        // `extract` present: the natives jar is unzipped
};

// A plain string argument is one value without rules.
struct Argument {
    std::vector<Rule> rules;
    std::vector<std::string> values;
};

struct Logging {
    std::string argument;  // holds ${path}
    FileRef file;          // path "log_configs/<id>", relative to assets/
    std::string id;
    std::string type;
};

struct AssetIndexRef {
    std::string id;
    std::string sha1;
    std::uint64_t size = 0;
    std::uint64_t total_size = 0;
    std::string url;
};

struct JavaRequirement {
    std::string component;
    unsigned major_version = 0;
};

struct Version {
    std::string id, type, main_class, inherits_from, assets, minecraft_arguments, release_time;
    std::optional<FileRef> client;  // downloads.client, path "versions/<id>/<id>.jar" (in the game directory)
    std::optional<AssetIndexRef> asset_index;
    std::optional<JavaRequirement> java_version;
    std::vector<Library> libraries;
    std::vector<Argument> game_arguments, jvm_arguments;
    bool has_arguments = false;      // the "arguments" object is present
    std::optional<Logging> logging;  // logging.client
};

// A version document (at most http::MAX_DOCUMENT_SIZE bytes, MAX_LIBRARIES libraries,
// MAX_ARGUMENTS arguments); the id must be a safe path component, since it names versions/<id>/.
Result<Version> parse_version(std::string_view json);

// Child over parent: the child's libraries, then the parent's whose maven_key the child does not
// have; argument lists parent first, then child; other fields the child's when it has them. The
// result inherits from whatever the parent inherits from.
Version merge_versions(const Version& child, const Version& parent);

// Loads `id`, then what it inherits from, and so on, merging as it goes. An id seen twice is
// "version inheritance loop at {id}"; more than MAX_INHERITANCE_DEPTH documents is "version
// inheritance deeper than 8". Errors from `load` are returned as they are.
Result<Version> resolve_version(std::string_view id, const std::function<Result<Version>(std::string_view id)>& load);

struct LibraryFile {
    FileRef file;  // path relative to <game>/libraries/
    bool native = false;
    bool extract = false;
    std::vector<std::string> extract_exclude;
    std::string key;  // maven_key of the library, with the natives classifier for a natives jar
};

// The library files `env` needs, in document order, each path once. A library the rules allow
// gives its artifact, if any, and, when its `natives` names env.os_name, that classifier's file
// (${arch} → env.bits) marked native. A natives classifier missing from the library's
// classifiers is an error naming the library.
Result<std::vector<LibraryFile>> library_files(const Version& version, const Environment& env);

// The values of the arguments whose rules allow them in `env`, in order; placeholders stay.
std::vector<std::string> arguments_for(const std::vector<Argument>& args, const Environment& env);

}  // namespace quill::install
