#include "mods/jar.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

#include "mods/manifest.hpp"
#include "platform/fs.hpp"
#include "platform/zip.hpp"

namespace quill::mods {

namespace fs = std::filesystem;
namespace zip = platform::zip;

namespace {

struct ManifestName {
    std::string_view entry;  // lower case, forward slashes
    std::string_view kind;
};

constexpr std::array<ManifestName, 4> MANIFEST_NAMES = {{
    {"mcmod.info", "forge-legacy"},
    {"fabric.mod.json", "fabric"},
    {"meta-inf/mods.toml", "neoforge"},
    {"meta-inf/neoforge.mods.toml", "neoforge"},
}};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> manifest_file_for(std::string_view kind) {
    if (kind == "forge-legacy") return "mcmod.info";
    if (kind == "fabric") return "fabric.mod.json";
    if (kind == "neoforge") return "META-INF/neoforge.mods.toml";
    return std::nullopt;
}

std::unexpected<Error> open_failure(const zip::OpenError& error, const std::string& jar) {
    if (error.stage == zip::OpenStage::file) return wrap(error.error, "open {}", jar);
    return wrap(error.error, "open jar as zip");
}

bool is_content(std::string_view name) {
    std::string lower = ascii_lower(name.substr(0, 7));
    return lower.starts_with("assets/") || lower.starts_with("data/");
}

// Absolute names, ".." components, drive letters and NULs could place a file elsewhere.
// Both separators count, as archives written on Windows use either.
bool is_unsafe_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
    if (name.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") return true;
        if (part.size() >= 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':') return true;
        start = end + 1;
    }
    return false;
}

bool is_within(const fs::path& path, const fs::path& root) {
    auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

// A symbolic link already present under the game directory must not lead the file outside it.
bool escapes_through_link(const fs::path& game_dir, const fs::path& root, std::string_view name) {
    fs::path at = game_dir;
    for (const auto& part : fs::path(name)) {
        if (part.empty() || part == ".") continue;
        at /= part;
        std::error_code ec;
        auto status = fs::symlink_status(at, ec);
        if (ec || !fs::exists(status)) return false;  // nothing below exists yet
        if (fs::is_symlink(status)) {
            auto target = fs::weakly_canonical(at, ec);
            if (ec || !is_within(target, root)) return true;
        }
    }
    return false;
}

void read_manifest(JarInspection& report, std::string_view kind, const std::string& text) {
    if (kind == "fabric") {
        auto fabric = parse_fabric_mod_json(text);
        if (!fabric) return;
        report.mod_id = fabric->id;
        report.version = fabric->version;
        for (const auto& [name, targets] : fabric->entrypoints) {
            for (const auto& target : targets) {
                if (target.is_string()) report.entrypoints.push_back(fmt::format("{}: {}", name, target.get<std::string>()));
            }
        }
        return;
    }
    auto toml = parse_mods_toml(text);
    if (!toml || toml->mods.empty()) return;
    report.mod_id = toml->mods.front().mod_id;
    report.version = toml->mods.front().version;
}

}  // namespace

Result<JarInspection> inspect_jar(const std::string& jar) {
    auto archive = zip::Archive::open(jar);
    if (!archive) return open_failure(archive.error(), jar);

    JarInspection report;
    report.path = jar;
    std::error_code ec;
    auto size = fs::file_size(jar, ec);
    report.size = ec ? 0 : size;

    std::optional<std::string_view> manifest_kind;
    std::string manifest_text;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->entry(i);
        if (!entry) return wrap(entry.error(), "zip entry");
        const zip::Entry& e = **entry;
        if (e.is_directory()) continue;
        std::string lower = ascii_lower(e.name);

        if (lower.ends_with(".class")) {
            ++report.class_count;
        } else {
            std::string slashed = lower;
            std::replace(slashed.begin(), slashed.end(), '\\', '/');
            auto manifest = std::find_if(MANIFEST_NAMES.begin(), MANIFEST_NAMES.end(),
                                         [&](const ManifestName& m) { return m.entry == slashed; });
            if (manifest != MANIFEST_NAMES.end()) {
                // An unreadable manifest reads as empty text, which then fails to parse quietly.
                manifest_text = archive->read_text(i).value_or("");
                manifest_kind = manifest->kind;
            } else if (lower.starts_with("assets/")) {
                ++report.asset_count;
            } else if (lower.starts_with("data/")) {
                ++report.data_count;
            }
        }
        if (lower.ends_with(".mixins.json") || lower.ends_with(".mixin.json")) report.mixin_configs.push_back(e.name);
    }

    if (manifest_kind) {
        report.kind = std::string(*manifest_kind);
        report.manifest_file = manifest_file_for(*manifest_kind);
        read_manifest(report, *manifest_kind, manifest_text);
    }
    report.needs_jvm = report.class_count > 0 || !report.mixin_configs.empty();
    return report;
}

Result<std::uint64_t> install_content(const std::string& jar, const fs::path& game_dir) {
    auto archive = zip::Archive::open(jar);
    if (!archive) return open_failure(archive.error(), jar);

    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->entry(i);
        if (!entry) return wrap(entry.error(), "zip entry");
        if ((*entry)->is_directory() || !is_content((*entry)->name)) continue;
        selected.push_back(i);
    }

    // Everything is checked before the first write, so a refused jar leaves no trace.
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(game_dir, ec), ec);
    for (std::size_t i : selected) {
        const std::string& name = (*archive->entry(i))->name;
        if (is_unsafe_name(name) || escapes_through_link(game_dir, root, name)) {
            return fail("unsafe entry name {}", name);
        }
    }

    std::uint64_t written = 0;
    for (std::size_t i : selected) {
        const std::string& name = (*archive->entry(i))->name;
        fs::path destination = game_dir / name;
        // A failure here shows up as the write's own error just below.
        fs::create_directories(destination.parent_path(), ec);
        auto bytes = archive->read(i);
        if (!bytes) return wrap(bytes.error(), "read jar entry");
        if (auto saved = platform::write_file_atomic(destination, std::string_view(*bytes)); !saved) {
            return wrap(saved.error(), "write {}", destination.string());
        }
        ++written;
    }
    return written;
}

platform::json::Ordered to_json(const JarInspection& r) {
    auto optional_text = [](const std::optional<std::string>& value) {
        return value ? platform::json::Ordered(*value) : platform::json::Ordered(nullptr);
    };
    platform::json::Ordered out;
    out["path"] = r.path;
    out["size"] = r.size;
    out["manifest_file"] = optional_text(r.manifest_file);
    out["kind"] = r.kind;
    out["mod_id"] = optional_text(r.mod_id);
    out["version"] = optional_text(r.version);
    out["class_count"] = r.class_count;
    out["asset_count"] = r.asset_count;
    out["data_count"] = r.data_count;
    out["mixin_configs"] = r.mixin_configs;
    out["entrypoints"] = r.entrypoints;
    out["needs_jvm"] = r.needs_jvm;
    return out;
}

}  // namespace quill::mods
