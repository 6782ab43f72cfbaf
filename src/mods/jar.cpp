#include "mods/jar.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include "mods/manifest.hpp"
#include "platform/fs.hpp"
#include "platform/try.hpp"
#include "platform/zip.hpp"

namespace quill::mods {

namespace fs = std::filesystem;
namespace zip = platform::zip;

namespace {

// Content install: one entry and the whole jar. Real mods carry tens of MiB of textures and
// sounds; past these, or past the zip reader's ratio check, the jar is a bomb.
constexpr zip::Budget INSTALL_BUDGET{.entry = 256 * platform::MiB, .total = 1024 * platform::MiB};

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

// A symbolic link already present under the game directory must not lead a file outside it.
// What each directory on the way turned out to be is remembered, so a jar of many files in a
// few directories looks at each directory once.
class LinkCheck {
public:
    LinkCheck(const fs::path& game_dir, const fs::path& root) : game_dir_(game_dir), root_(root) {}

    bool escapes(std::string_view name) {
        fs::path at = game_dir_;
        const fs::path relative(name);
        for (auto part = relative.begin(); part != relative.end(); ++part) {
            if (part->empty() || *part == ".") continue;
            at /= *part;
            const bool last = std::next(part) == relative.end();
            auto known = last ? dirs_.end() : dirs_.find(at.native());
            const Seen seen = known != dirs_.end() ? known->second : look(at);
            if (!last && known == dirs_.end()) dirs_.emplace(at.native(), seen);
            if (seen == Seen::missing) return false;  // nothing below exists yet
            if (seen == Seen::escapes) return true;
        }
        return false;
    }

private:
    enum class Seen { inside, missing, escapes };

    Seen look(const fs::path& at) const {
        std::error_code ec;
        auto status = fs::symlink_status(at, ec);
        if (ec || !fs::exists(status)) return Seen::missing;
        if (!fs::is_symlink(status)) return Seen::inside;
        auto target = fs::weakly_canonical(at, ec);
        return ec || !is_within(target, root_) ? Seen::escapes : Seen::inside;
    }

    const fs::path& game_dir_;
    const fs::path& root_;
    std::unordered_map<std::string, Seen> dirs_;
};

// 0 or the errno of the first failed write.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The file the game directory already holds under this name, open for reading, when it is a
// regular file of `size` bytes (a link is replaced, never compared through); otherwise -1.
int open_if_same_size(const fs::path& path, std::uint64_t size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
        return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// How many leading bytes of `piece` (in whole blocks) equal those of `fd` from `offset` on.
std::size_t same_prefix(int fd, std::uint64_t offset, std::string_view piece) {
    std::array<char, 16384> block{};
    std::size_t same = 0;
    while (same < piece.size()) {
        std::size_t n = std::min(block.size(), piece.size() - same);
        ssize_t got = ::pread(fd, block.data(), n, static_cast<off_t>(offset + same));
        if (got != static_cast<ssize_t>(n) || std::memcmp(block.data(), piece.data() + same, n) != 0) break;
        same += n;
    }
    return same;
}

// Copies the first `size` bytes of `from` to `to`; 0 or the errno of the failure.
int copy_prefix(int from, int to, std::uint64_t size) {
    std::array<char, 16384> block{};
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        ssize_t got = ::pread(from, block.data(), n, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : EIO;
        if (int err = write_all(to, std::string_view(block.data(), static_cast<std::size_t>(got))); err != 0)
            return err;
        done += static_cast<std::uint64_t>(got);
    }
    return 0;
}

// Flushes the file system that holds `dir`: one call for every file staged there. 0 or errno.
int sync_directory_filesystem(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::syncfs(fd) != 0 ? errno : 0;
    ::close(fd);
    return err;
}

// Moves what `from` holds into `to`: what `to` lacks moves whole (a directory with all below it
// in one rename), a directory both hold is merged into, and a file replaces the one in `to`.
Status move_into_place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return wrap(Error(ec.message()), "write {}", to.string());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return wrap(Error(ec.message()), "write {}", to.string());
        const fs::path source = it->path();
        const fs::path destination = to / source.filename();
        std::error_code status_ec;
        // Links already there were checked to stay inside the game directory: they are followed.
        if (it->is_directory(status_ec) && fs::is_directory(destination, status_ec)) {
            QUILL_TRY(move_into_place(source, destination));
        } else if (::rename(source.c_str(), destination.c_str()) != 0) {
            return wrap(Error(std::strerror(errno)), "write {}", destination.string());
        }
    }
    if (ec) return wrap(Error(ec.message()), "write {}", to.string());
    return {};
}

void read_manifest(JarInspection& report, std::string_view kind, const std::string& text) {
    if (kind == "fabric") {
        auto fabric = parse_fabric_mod_json(text);
        if (!fabric) return;
        report.mod_id = fabric->id;
        report.version = fabric->version;
        for (const auto& [name, targets] : fabric->entrypoints) {
            for (const auto& target : targets) {
                if (target.is_string())
                    report.entrypoints.push_back(fmt::format("{}: {}", name, target.get<std::string>()));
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
    auto archive = zip::Archive::open(jar, zip::Budget{.entry = MAX_MANIFEST_SIZE, .total = MAX_MANIFEST_SIZE});
    if (!archive) return open_failure(archive.error(), jar);

    JarInspection report;
    report.path = jar;
    std::error_code ec;
    auto size = fs::file_size(jar, ec);
    report.size = ec ? 0 : size;

    std::optional<std::string_view> manifest_kind;
    std::size_t manifest_index = 0;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->entry(i);
        if (!entry) return wrap(entry.error(), "zip entry");
        const zip::Entry& e = *entry;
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
                manifest_kind = manifest->kind;
                manifest_index = i;
            } else if (lower.starts_with("assets/")) {
                ++report.asset_count;
            } else if (lower.starts_with("data/")) {
                ++report.data_count;
            }
        }
        if (lower.ends_with(".mixins.json") || lower.ends_with(".mixin.json"))
            report.mixin_configs.emplace_back(e.name);
    }

    if (manifest_kind) {
        // The last manifest wins, so only that one is inflated. An unreadable manifest reads as
        // empty text, which then fails to parse quietly; one past the size bound is no manifest
        // but an attack, and ends the inspection.
        auto text = archive->read_text(manifest_index);
        if (!text && archive->entry(manifest_index)->uncompressed_size > MAX_MANIFEST_SIZE) {
            return wrap(text.error(), "read jar entry");
        }
        std::string manifest_text = text.value_or("");
        report.kind = std::string(*manifest_kind);
        report.manifest_file = manifest_file_for(*manifest_kind);
        read_manifest(report, *manifest_kind, manifest_text);
    }
    report.needs_jvm = report.class_count > 0 || !report.mixin_configs.empty();
    return report;
}

Result<std::uint64_t> install_content(const std::string& jar, const fs::path& game_dir) {
    auto archive = zip::Archive::open(jar, INSTALL_BUDGET);
    if (!archive) return open_failure(archive.error(), jar);

    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->entry(i);
        if (!entry) return wrap(entry.error(), "zip entry");
        if (entry->is_directory() || !is_content(entry->name)) continue;
        selected.push_back(i);
    }

    // Everything is checked before the first write, so a refused jar leaves no trace.
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(game_dir, ec), ec);
    LinkCheck links(game_dir, root);
    for (std::size_t i : selected) {
        std::string_view name = archive->entry(i)->name;
        if (is_unsafe_name(name) || links.escapes(name)) {
            return fail("unsafe entry name {}", name);
        }
    }

    // Every file is inflated into a private directory inside the game directory first, and moved
    // into place only when all of them inflated within the budget and wrote fully, so a bomb or
    // a broken entry leaves the game directory as it was.
    std::vector<fs::path> created;  // directories this install made, innermost first
    for (fs::path at = game_dir; !at.empty() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) {
        created.push_back(at);
    }
    auto undo = [&] {
        for (const auto& dir : created) fs::remove(dir, ec);  // only while empty
    };
    fs::create_directories(game_dir, ec);
    if (ec) {
        undo();
        return wrap(Error(ec.message()), "write {}", game_dir.string());
    }
    std::string pattern = (game_dir / ".quill-install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        Error cause(std::strerror(errno));
        undo();
        return wrap(std::move(cause), "write {}", game_dir.string());
    }
    const fs::path staging = pattern;
    struct Cleanup {
        const fs::path& staging;
        std::function<void()> undo;
        bool done = false;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            if (!done) undo();
        }
    } cleanup{staging, undo};

    // Each file is written without a flush of its own (one flush per file made a jar of small
    // files take minutes); the whole staging directory is flushed once before anything moves.
    // A file the game directory already holds byte for byte (a jar installed again) is compared
    // as it inflates and never staged: replacing it would only cost, as freeing the old file's
    // blocks takes milliseconds a file on some disks. At the first difference the bytes compared
    // so far are copied from the old file and the rest follows from the jar.
    std::unordered_set<std::string> staged_dirs;
    std::unordered_set<std::string_view> staged_names;
    // Whether each destination directory exists already: nothing is there to compare with in a
    // directory the install brings (one look per directory, not per file).
    std::unordered_map<std::string, bool> existing_dirs;
    auto in_existing_dir = [&](const fs::path& destination) {
        auto [known, added] = existing_dirs.try_emplace(destination.parent_path().native(), false);
        if (added) known->second = fs::is_directory(destination.parent_path(), ec);
        return known->second;
    };
    for (std::size_t i : selected) {
        const zip::Entry entry = *archive->entry(i);
        std::string_view name = entry.name;
        const fs::path staged = staging / name;
        // A name staged before must be staged again, or the earlier copy would win.
        const fs::path destination = game_dir / name;
        int existing = staged_names.contains(name) || !in_existing_dir(destination)
                           ? -1
                           : open_if_same_size(destination, entry.uncompressed_size);
        int fd = -1;
        auto open_staged = [&]() -> Status {
            // A failure here shows up as the create's own error just below.
            if (staged_dirs.insert(staged.parent_path().native()).second)
                fs::create_directories(staged.parent_path(), ec);
            fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return wrap(Error(std::strerror(errno)), "write {}", destination.string());
            staged_names.insert(name);
            return {};
        };
        auto close_both = [&] {
            int err = fd >= 0 && ::close(fd) != 0 ? errno : 0;
            if (existing >= 0) ::close(existing);
            return err;
        };
        if (existing < 0) {
            if (auto opened = open_staged(); !opened) return fail(opened.error());
        }
        std::uint64_t matched = 0;
        bool sink_failed = false;
        auto copied = archive->stream(i, [&](std::string_view piece) -> Status {
            if (existing >= 0) {
                std::size_t same = same_prefix(existing, matched, piece);
                matched += same;
                piece.remove_prefix(same);
                if (piece.empty()) return {};
                if (auto opened = open_staged(); !opened) {
                    sink_failed = true;
                    return fail(opened.error());
                }
                int err = copy_prefix(existing, fd, matched);
                ::close(existing);
                existing = -1;
                if (err != 0) {
                    sink_failed = true;
                    return wrap(Error(std::strerror(err)), "write extracted file");
                }
            }
            if (int err = write_all(fd, piece); err != 0) {
                sink_failed = true;
                return wrap(Error(std::strerror(err)), "write extracted file");
            }
            return {};
        });
        int close_err = close_both();
        if (!copied) {
            if (sink_failed) return fail(copied.error());
            return wrap(copied.error(), "read jar entry");
        }
        if (close_err != 0) return wrap(Error(std::strerror(close_err)), "write extracted file");
    }
    // Every byte is on disk before the first file takes its name, so a crash cannot leave an
    // installed file empty or cut short.
    if (int err = sync_directory_filesystem(staging); err != 0) {
        return wrap(Error(std::strerror(err)), "write extracted file");
    }
    QUILL_TRY(move_into_place(staging, game_dir));
    cleanup.done = true;
    return static_cast<std::uint64_t>(selected.size());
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
