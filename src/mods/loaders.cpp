/*
 * Fetches the Fabric Loader, Yarn and NeoForge version lists over HTTP, parses them into small
 * structs, and builds either a matrix for one game version or an interleaved work list across
 * several. Each fetch goes through fetch_list, which adds a context label to a failed request and
 * hands the body to a pure parser built on json::read. Ordering rests on compare_versions, which
 * compares the numeric pieces of two versions first and their raw bytes only on a tie.
 * loader_matrix sorts its lists newest first, while sweep keeps the services' order and takes the
 * lists layer by layer.
 */
#include "mods/loaders.hpp"

#include <algorithm>
#include <charconv>

#include "platform/http.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::mods {

namespace json = platform::json;
namespace http = platform::http;

namespace {

std::string fabric_meta_base() { return platform::service_base("FABRIC_META_BASE", FABRIC_META_BASE_DEFAULT); }

// The one caller reaches this only for values that are not arrays, so the final case covers the
// integer kinds.
const char* type_name(const json::Value& value) {
    if (value.is_object()) return "an object";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_null()) return "null";
    if (value.is_number_float()) return "a fraction";
    return "an integer";
}

// Reads a top-level array of objects with a required string member "version".
template <class T, class Fill>
Result<std::vector<T>> read_version_list(std::string_view text, Fill fill) {
    return json::read(text, [&](const json::Value& value) -> Result<std::vector<T>> {
        // A top-level object, for example, fails with "document: expected an array, found an
        // object".
        if (!value.is_array()) return fail("document: expected an array, found {}", type_name(value));
        std::vector<T> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The "[3]" style path names the failing index. QUILL_TRY returns the first error, so
            // one bad element fails the whole list.
            auto entry = QUILL_TRY(json::Object::of(value[i], fmt::format("[{}]", i)));
            auto item = QUILL_TRY(fill(entry));
            out.push_back(std::move(item));
        }
        return out;
    });
}

// A request failure gets the list's context; a bad body is the JSON reader's error as it stands.
template <class T>
Result<T> fetch_list(std::string_view url, const char* context, Result<T> (*parse)(std::string_view)) {
    auto body = http::get(url);
    // Only request failures get the label; a parse error is returned unwrapped.
    if (!body) return wrap(body.error(), "{}", context);
    auto parsed = parse(*body);
    return parsed;
}

// Splits on '.', '-' and '+' and keeps only pieces that are all ASCII digits. For example,
// "0.16.9+build.1" gives 0, 16, 9 and 1, because "build" is dropped.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(".-+", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            // A digit run too long for 64 bits makes from_chars report out of range, and that
            // piece is skipped.
            if (ec == std::errc() && ptr == piece.data() + piece.size()) out.push_back(value);
        }
        // After the last piece, end equals the size, so start passes it and the loop stops. Empty
        // text yields one empty piece and no numbers.
        start = end + 1;
    }
    return out;
}

// For "1.21.1" the prefix is "21.1.", which keeps "21.1.77" but not "21.10.5" because of the
// trailing dot. A game with no dot gives an empty prefix, which keeps every version. The service
// order is kept.
std::vector<std::string> neoforge_for(const Neo& neo, std::string_view game) {
    std::string prefix = neoforge_prefix(game);
    std::vector<std::string> out;
    for (const auto& version : neo.versions) {
        if (version.starts_with(prefix)) out.push_back(version);
    }
    return out;
}

template <class T>
std::vector<std::string> versions_of(const std::vector<T>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    // Only the version string is copied; the loader's stable flag is dropped here.
    for (const auto& entry : entries) out.push_back(entry.version);
    return out;
}

json::Ordered string_array(const std::vector<std::string>& items) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

Result<std::vector<FabricLoaderEntry>> parse_fabric_loaders(std::string_view text) {
    return read_version_list<FabricLoaderEntry>(text, [](const json::Object& entry) -> Result<FabricLoaderEntry> {
        auto version = QUILL_TRY(entry.string("version"));
        // A missing "stable" stays unset rather than false.
        auto stable = QUILL_TRY(entry.optional_boolean("stable"));
        return FabricLoaderEntry{std::move(version), stable};
    });
}

Result<std::vector<Yarn>> parse_yarn_versions(std::string_view text) {
    return read_version_list<Yarn>(text, [](const json::Object& entry) -> Result<Yarn> {
        auto version = QUILL_TRY(entry.string("version"));
        return Yarn{std::move(version)};
    });
}

Result<Neo> parse_neoforge_versions(std::string_view text) {
    return json::read(text, [](const json::Value& value) -> Result<Neo> {
        auto root = QUILL_TRY(json::Object::of(value));
        auto versions = QUILL_TRY(root.array("versions"));
        Neo out;
        out.versions.reserve(versions->size());
        for (std::size_t i = 0; i < versions->size(); ++i) {
            // Every element must be a string; element_path names the failing index.
            auto version = QUILL_TRY(json::as_string((*versions)[i], root.element_path("versions", i)));
            out.versions.push_back(std::move(version));
        }
        return out;
    });
}

Result<std::vector<FabricLoaderEntry>> fetch_fabric_loaders() {
    return fetch_list(fabric_meta_base() + "/v2/versions/loader", "fabric loader list", parse_fabric_loaders);
}

Result<std::vector<Yarn>> fetch_yarn_versions(std::string_view game) {
    return fetch_list(fmt::format("{}/v2/versions/yarn/{}", fabric_meta_base(), game), "fabric yarn list",
                      parse_yarn_versions);
}

Result<Neo> fetch_neoforge_versions() {
    return fetch_list(platform::service_base("NEOFORGE_MAVEN_BASE", NEOFORGE_MAVEN_BASE_DEFAULT) +
                          "/api/maven/versions/releases/net/neoforged/neoforge",
                      "neoforge version list", parse_neoforge_versions);
}

std::string neoforge_prefix(std::string_view game) {
    auto dot = game.find('.');
    if (dot == std::string_view::npos) return "";
    // Everything through the first dot is dropped, so "26" with no dot gives "".
    return std::string(game.substr(dot + 1)) + ".";
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    auto na = version_numbers(a);
    auto nb = version_numbers(b);
    // Vectors compare element by element, and a shorter prefix is less. So "1.9" < "1.10" because
    // 9 < 10, and "1.21" < "1.21.1".
    if (auto order = na <=> nb; order != 0) return order;
    // Tie on numbers, such as "1.0-alpha" against "1.0-beta" (both 1, 0): the bytes decide. Only
    // identical strings compare equal.
    return a <=> b;
}

void sort_newest_first(std::vector<std::string>& versions) {
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& a, const std::string& b) { return compare_versions(a, b) > 0; });
}

// Fetches run in order, so a Fabric Loader failure returns before Yarn or NeoForge is requested.
Result<LoaderMatrix> loader_matrix(std::string_view game) {
    LoaderMatrix out{std::string(game), {}, {}, {}};
    auto loaders = QUILL_TRY(fetch_fabric_loaders());
    out.fabric_loader = versions_of(loaders);
    // A Yarn error is dropped and leaves that list empty.
    if (auto yarn = fetch_yarn_versions(game)) out.yarn = versions_of(*yarn);
    auto neo = QUILL_TRY(fetch_neoforge_versions());
    out.neoforge = neoforge_for(neo, game);
    sort_newest_first(out.fabric_loader);
    sort_newest_first(out.yarn);
    sort_newest_first(out.neoforge);
    return out;
}

// Each Track points at an element of `games`, which outlives the function body.
std::vector<SweepItem> sweep(std::span<const std::string> games) {
    struct Track {
        const std::string* game;
        const char* loader;
        std::vector<std::string> versions;
    };
    std::vector<Track> tracks;
    for (const auto& game : games) {
        auto loaders = fetch_fabric_loaders();
        auto yarn = fetch_yarn_versions(game);
        auto neo = fetch_neoforge_versions();
        // A failed fetch gives an empty list, and its error is dropped.
        tracks.push_back({&game, "fabric", loaders ? versions_of(*loaders) : std::vector<std::string>{}});
        tracks.push_back({&game, "yarn", yarn ? versions_of(*yarn) : std::vector<std::string>{}});
        tracks.push_back({&game, "neoforge", neo ? neoforge_for(*neo, game) : std::vector<std::string>{}});
    }
    std::size_t layers = 0;
    for (const auto& track : tracks) layers = std::max(layers, track.versions.size());
    std::vector<SweepItem> out;
    // Output takes index 0 from every track (each game's fabric, yarn and neoforge, in that
    // order), then index 1, and so on. For example, fabric [f1,f2], yarn [y1] and neoforge [] give
    // f1, y1, f2.
    for (std::size_t i = 0; i < layers; ++i) {
        for (const auto& track : tracks) {
            if (i < track.versions.size()) out.push_back({*track.game, track.loader, track.versions[i]});
        }
    }
    return out;
}

// Keys are emitted in this fixed order.
json::Ordered to_json(const LoaderMatrix& matrix) {
    json::Ordered out = json::Ordered::object();
    out["game"] = matrix.game;
    out["fabric_loader"] = string_array(matrix.fabric_loader);
    out["yarn"] = string_array(matrix.yarn);
    out["neoforge"] = string_array(matrix.neoforge);
    return out;
}

json::Ordered to_json(std::span<const SweepItem> items) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : items) {
        json::Ordered entry = json::Ordered::object();
        entry["game"] = item.game;
        entry["loader"] = item.loader;
        entry["version"] = item.version;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace quill::mods
