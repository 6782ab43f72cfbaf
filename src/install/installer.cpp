/*
 * Installs a game version into a game directory, optionally with a Fabric or NeoForge loader.
 * install builds one Installer; its run makes the directory, performs the install, and saves the
 * record of verified files even when the install failed. For each version chain, version documents
 * are resolved (taken from the game directory when present, otherwise fetched through the
 * manifest). They are then turned into download jobs for the client, libraries, logging
 * configuration, assets and a Java runtime, which go to the Downloader in a single run; runtime
 * links and legacy asset copies are made afterwards. The shared FileRecord lets the Downloader
 * skip files already verified.
 */
#include "install/installer.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "assets/manifest.hpp"
#include "install/documents.hpp"
#include "install/java.hpp"
#include "mods/loaders.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::install {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RESOURCES_BASE_DEFAULT = "https://resources.download.minecraft.net";
constexpr std::string_view RUNTIME_LIST_PATH =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
// The NeoForge installer runs the loader's processors (one of them downloads mappings).
constexpr std::chrono::seconds NEOFORGE_INSTALLER_TIMEOUT{30 * 60};

// lstat rather than stat: a symbolic link, even one to a regular file, counts as no file here.
bool regular_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Example: id "1.20.1" gives "versions/1.20.1/1.20.1.json".
std::string version_path(std::string_view id) { return fmt::format("versions/{}/{}.json", id, id); }

// Whether a Java of `major` runs a game that asks for `needed`: the game's own runtime, or for
// games on Java 17 and later any newer one (older games break on newer Javas).
bool java_fits(unsigned major, unsigned needed) { return major == needed || (needed >= 17 && major > needed); }

// A version with any hyphenated suffix counts as unstable: "21.1.72" passes, "21.1.0-beta" does
// not.
bool stable_neoforge(std::string_view version) { return version.find('-') == std::string_view::npos; }

// Per-install state: the record, downloader and directory guard are all rooted at the game
// directory, and the manifest is cached once fetched. options_ is a reference, so the
// InstallOptions must outlive the Installer, as they do inside install.
class Installer {
public:
    // Members initialize in declaration order, so record_ is loaded before downloader_ takes a
    // reference to it; reordering the fields would hand the downloader an unloaded record.
    explicit Installer(const InstallOptions& options)
        : options_(options), root_(options.game_dir), record_(FileRecord::load(options.game_dir)),
          downloader_(options.game_dir, record_,
                      EngineOptions{.jobs = options.jobs,
                                    .verify = options.verify,
                                    .mirrors = options.sources.mirrors,
                                    .on_progress = options.on_progress}),
          dirs_(options.game_dir), env_(this_machine()) {}

    Result<InstallReport> run() {
        std::error_code ec;
        fs::create_directories(root_, ec);
        if (ec) return fail(ErrorKind::Io, "create {}: {}", root_.string(), ec.message());
        auto report = go();
        // What was verified stays recorded even when the install failed part way.
        auto saved = record_.save();
        // The install's own error is returned ahead of a failed save, while a failed save turns an
        // otherwise successful install into an error.
        if (!report) return report;
        if (!saved) return wrap(saved.error(), "save the record of verified files");
        return report;
    }

private:
    // Plain installs and Fabric each need a single chain, Fabric's starting from its profile.
    // NeoForge needs two: the game's chain first, so its installer has the game files and a Java,
    // then the profile that installer writes.
    Result<InstallReport> go() {
        const std::string game = QUILL_TRY(resolve_id());
        if (!options_.loader) return install_chain(game);
        if (options_.loader->kind == LoaderKind::fabric) {
            std::string profile = QUILL_TRY(fabric_profile(game));
            return install_chain(profile);
        }
        // NeoForge's installer needs the game's files and a Java first.
        InstallReport base = QUILL_TRY(install_chain(game));
        // A base with failures is returned as it is, so the NeoForge installer never runs on
        // incomplete game files.
        if (!base.failures.empty()) return base;
        std::string profile = QUILL_TRY(neoforge_profile(game, base.java));
        InstallReport loader = QUILL_TRY(install_chain(profile));
        // Only download counts and bytes are merged; reused, java and the version come from the
        // loader chain alone.
        loader.downloaded += base.downloaded;
        loader.bytes += base.bytes;
        return loader;
    }

    // --- documents ---

    Result<const assets::Manifest*> manifest() {
        // Fetched at most once per install and cached; the returned pointer stays valid while the
        // Installer lives.
        if (!manifest_) {
            std::string url = options_.sources.manifest_base + "/mc/game/version_manifest_v2.json";
            std::string text = QUILL_TRY(downloader_.fetch(url, platform::http::MAX_DOCUMENT_SIZE));
            auto parsed = assets::parse_manifest(text);
            if (!parsed) return wrap(parsed.error(), "version manifest");
            manifest_ = std::move(*parsed);
        }
        return &*manifest_;
    }

    // "release" and "snapshot" resolve to the first manifest entry of that type; any other id is
    // only checked as a safe path component and used as given, without contacting the server.
    Result<std::string> resolve_id() {
        const std::string& wanted = options_.version;
        if (wanted != "release" && wanted != "snapshot") {
            if (!is_safe_component(wanted)) return fail(ErrorKind::Usage, "bad version id {}", wanted);
            return wanted;
        }
        const assets::Manifest* list = QUILL_TRY(manifest());
        for (const auto& v : list->versions) {
            if (v.type == wanted) return v.id;
        }
        return fail(ErrorKind::NotFound, "the version manifest lists no {}", wanted);
    }

    Result<Version> read_local(const std::string& relative) {
        auto text = platform::read_file(root_ / relative, platform::http::MAX_DOCUMENT_SIZE);
        if (!text) return fail(std::move(text.error()));
        auto parsed = parse_version(*text);
        if (!parsed) return wrap(parsed.error(), "read {}", relative);
        return parsed;
    }

    // Makes the parent directories, then writes atomically. With a digest, the file's size and
    // nanosecond modification time as just written are recorded, so later runs trust it without
    // hashing; callers that pass no digest leave the record untouched.
    Status save(const std::string& relative, std::string_view text, std::string_view sha1 = {}) {
        QUILL_TRY(dirs_.prepare(relative));
        QUILL_TRY(platform::write_file_atomic(root_ / relative, text));
        if (!sha1.empty()) {
            struct stat st {};
            if (::lstat((root_ / relative).c_str(), &st) == 0) {
                // Example: tv_sec 10 and tv_nsec 5 give 10000000005 nanoseconds, the same form
                // FileRecord stores.
                record_.put(relative, static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, sha1);
            }
        }
        return {};
    }

    // A version document: the one in the game directory when there is one (an installed version
    // needs no server), else the manifest's, saved there.
    Result<Version> load(std::string_view id) {
        if (!is_safe_component(id)) return fail(ErrorKind::Usage, "bad version id {}", id);
        const std::string relative = version_path(id);
        // Under verify the local copy is not taken on trust, and a local copy that fails to parse
        // also falls through to the manifest.
        if (regular_file(root_ / relative) && !options_.verify) {
            auto local = read_local(relative);
            if (local) return local;
        }
        auto list = manifest();
        const assets::ManifestVersion* entry = nullptr;
        if (list) {
            // If the manifest repeats an id, the last entry wins.
            for (const auto& v : (*list)->versions) {
                if (v.id == id) entry = &v;
            }
        }
        if (entry == nullptr) {
            // A loader's profile is no manifest's: the copy in the game directory is the only one.
            if (regular_file(root_ / relative)) return read_local(relative);
            // With no local copy and no manifest, the manifest's own error is the one reported.
            if (!list) return fail(std::move(list.error()));
            return fail(ErrorKind::NotFound, "no version {} in the version manifest", id);
        }
        // An entry without a digest gives an empty check, which skips in_place below, so such a
        // document is fetched every time.
        const FileCheck check{entry->sha1.empty() ? std::string() : *lower_sha1(entry->sha1), std::nullopt};
        // A file matching the manifest's digest is read locally; under verify this hashes it
        // rather than downloading again.
        if (!check.sha1.empty() && downloader_.in_place(relative, check)) return read_local(relative);
        std::string text = QUILL_TRY(downloader_.fetch(entry->url, platform::http::MAX_DOCUMENT_SIZE, check));
        auto parsed = parse_version(text);
        if (!parsed) return wrap(parsed.error(), "version {}", id);
        // Rejects a document that would be saved under one id while naming another.
        if (parsed->id != id)
            return fail(ErrorKind::Malformed, "version document for {} names itself {}", id, parsed->id);
        QUILL_TRY(save(relative, text, check.sha1));
        return parsed;
    }

    Result<std::string> fabric_profile(const std::string& game) {
        const std::string& base = options_.sources.fabric_meta_base;
        std::string loader = options_.loader->version;
        // No loader version was asked for, so parse_fabric_loader_list picks one from the server's
        // list for this game.
        if (loader.empty()) {
            std::string list = QUILL_TRY(downloader_.fetch(fmt::format("{}/v2/versions/loader/{}", base, game),
                                                           platform::http::MAX_DOCUMENT_SIZE));
            auto stable = parse_fabric_loader_list(list, game);
            if (!stable) return wrap(stable.error(), "Fabric loader list");
            loader = *stable;
        }
        // Example: loader "0.15.11" and game "1.20.1" give "fabric-loader-0.15.11-1.20.1";
        // checking the composed id also rejects a bad loader string.
        const std::string id = fmt::format("fabric-loader-{}-{}", loader, game);
        if (!is_safe_component(id)) return fail(ErrorKind::Usage, "bad Fabric loader version {}", loader);
        const std::string relative = version_path(id);
        // An existing, readable profile is reused without contacting the server; an unreadable one
        // is fetched again and overwritten.
        if (regular_file(root_ / relative) && read_local(relative)) return id;
        std::string text =
            QUILL_TRY(downloader_.fetch(fmt::format("{}/v2/versions/loader/{}/{}/profile/json", base, game, loader),
                                        platform::http::MAX_DOCUMENT_SIZE));
        auto parsed = parse_version(text);
        if (!parsed) return wrap(parsed.error(), "Fabric profile");
        if (parsed->id != id)
            return fail(ErrorKind::Malformed, "Fabric profile for {} names itself {}", id, parsed->id);
        QUILL_TRY(save(relative, text));
        return id;
    }

    Result<std::string> neoforge_profile(const std::string& game, const std::string& java) {
        const std::string& base = options_.sources.neoforge_maven_base;
        std::string version = options_.loader->version;
        if (version.empty()) {
            std::string list = QUILL_TRY(downloader_.fetch(base + "/api/maven/versions/releases/net/neoforged/neoforge",
                                                           platform::http::MAX_DOCUMENT_SIZE));
            auto neo = mods::parse_neoforge_versions(list);
            if (!neo) return wrap(neo.error(), "NeoForge version list");
            std::vector<std::string> fitting;
            const std::string prefix = mods::neoforge_prefix(game);
            for (const auto& v : neo->versions) {
                // Only versions starting with the game's prefix and without a suffix are
                // candidates; an empty prefix matches none.
                if (!prefix.empty() && v.starts_with(prefix) && stable_neoforge(v)) fitting.push_back(v);
            }
            if (fitting.empty()) return fail(ErrorKind::NotFound, "no stable NeoForge for {}", game);
            mods::sort_newest_first(fitting);
            version = fitting.front();
        }
        const std::string id = "neoforge-" + version;
        // The version must also form a valid Maven coordinate, since it is placed into the jar's
        // path and URL below.
        if (!is_safe_component(id) || !parse_maven_name("net.neoforged:neoforge:" + version)) {
            return fail(ErrorKind::Usage, "bad NeoForge version {}", version);
        }
        const std::string relative = version_path(id);
        if (regular_file(root_ / relative) && read_local(relative)) return id;

        const std::string jar_path =
            fmt::format("libraries/net/neoforged/neoforge/{}/neoforge-{}-installer.jar", version, version);
        const std::string url =
            fmt::format("{}/releases/net/neoforged/neoforge/{}/neoforge-{}-installer.jar", base, version, version);
        // The maven publishes each file's SHA-1 beside it.
        std::string digest = QUILL_TRY(downloader_.fetch(url + ".sha1", 1024));
        while (!digest.empty() && std::isspace(static_cast<unsigned char>(digest.back()))) digest.pop_back();
        // Trailing whitespace is trimmed and only the first 40 characters are taken, so a file
        // holding a digest followed by a name still works.
        auto sha1 = lower_sha1(digest.substr(0, 40));
        if (!sha1) return fail(ErrorKind::Malformed, "NeoForge installer's SHA-1 is not 40 hex digits");
        // The jar goes through the normal engine, so a copy already in place and matching the
        // published digest is reused.
        DownloadReport got = downloader_.run({DownloadJob{url, jar_path, FileCheck{*sha1, std::nullopt}, {}, false}});
        if (!got.failures.empty()) {
            auto& failure = got.failures.front();
            return fail(Error(fmt::format("download {}", failure.url), std::move(failure.reason)));
        }
        // The installer refuses a directory without a launcher profile list.
        const fs::path profiles = root_ / "launcher_profiles.json";
        struct stat st {};
        // Created only when absent; an existing file is left as it is, whatever it holds.
        if (::lstat(profiles.c_str(), &st) != 0)
            QUILL_TRY(platform::write_file_atomic(profiles, "{\"profiles\":{}}\n"));
        // prepare makes only the parents of its argument, so the dummy last component "x" makes
        // logs itself.
        QUILL_TRY(dirs_.prepare("logs/x"));
        const fs::path log = root_ / "logs" / fmt::format("neoforge-{}-installer.log", version);
        std::error_code ec;
        // Removing the old log keeps tail_lines from showing an earlier run's output.
        fs::remove(log, ec);
        // The installer gets absolute paths and runs with the game directory as its working
        // directory.
        const fs::path game_dir = fs::absolute(root_, ec);
        int status =
            QUILL_TRY(run_logged({java, "-jar", (game_dir / jar_path).string(), "--install-client", game_dir.string()},
                                 game_dir, log, NEOFORGE_INSTALLER_TIMEOUT));
        // A non-zero status fails, with the log's last ten lines as the cause.
        if (status != 0) {
            return fail(
                Error(fmt::format("the NeoForge installer failed with status {} (its log: {})", status, log.string()),
                      Error(tail_lines(log, 10))));
        }
        // A zero status is not enough: the profile the installer should write must exist.
        if (!regular_file(root_ / relative)) return fail("the NeoForge installer wrote no {}", relative);
        return id;
    }

    // --- files ---

    Result<InstallReport> install_chain(const std::string& top) {
        // resolve_version follows the chain through load, so every document in it is read locally
        // or fetched and saved.
        Version version = QUILL_TRY(resolve_version(top, [this](std::string_view id) { return load(id); }));
        std::vector<DownloadJob> jobs;
        std::vector<std::string> local;  // files only the loader's installer makes
        InstallReport report;
        report.version_id = version.id;

        if (version.client) add(jobs, *version.client, "");
        auto libraries = library_files(version, env_);
        if (!libraries) return wrap(libraries.error(), "version {}", version.id);
        for (const auto& library : *libraries) {
            // A library with no URL cannot be downloaded; it must already be in place and
            // matching, otherwise it is reported as a failure without stopping the other files.
            if (library.file.url.empty()) {
                local.push_back("libraries/" + library.file.path);
                if (!downloader_.in_place(local.back(), FileCheck{library.file.sha1, library.file.size})) {
                    report.failures.push_back(DownloadFailure{
                        local.back(), "",
                        Error(ErrorKind::NotFound, "missing, and only the loader's installer makes it")});
                }
                continue;
            }
            add(jobs, library.file, "libraries/");
        }
        if (version.logging) add(jobs, version.logging->file, "assets/");

        std::optional<AssetIndexDocument> index;
        if (version.asset_index) index = QUILL_TRY(asset_index(*version.asset_index));
        if (index) {
            // Many asset names share one object; deduplicating by digest fetches each object once.
            // The views point into index, which outlives the set.
            std::unordered_set<std::string_view> hashes;
            for (const auto& object : index->objects) {
                if (!hashes.insert(object.hash).second) continue;
                const std::string& base = options_.sources.resources_base;
                std::string url;
                url.reserve(base.size() + 4 + object.hash.size());
                // Example: a hash starting "ab" gives BASE/ab/ followed by the full hash.
                url.append(base).append("/").append(object.hash, 0, 2).append("/").append(object.hash);
                jobs.push_back(DownloadJob{std::move(url), "assets/" + asset_object_path(object.hash),
                                           FileCheck{object.hash, object.size}, std::nullopt, false});
            }
        }

        std::vector<RuntimeEntry> links;
        std::string runtime_root;
        // choose_java may append runtime files to jobs, so it has to run before the single
        // downloader run.
        report.java = QUILL_TRY(choose_java(version, jobs, links, runtime_root));

        DownloadReport got = downloader_.run(std::move(jobs));
        report.downloaded = got.downloaded;
        report.reused = got.reused + local.size();
        report.bytes = got.bytes;
        for (auto& failure : got.failures) report.failures.push_back(std::move(failure));

        // Links are made after the download, so their targets are in place; each failure is
        // recorded and the others still go on.
        for (const auto& link : links) {
            if (auto made = make_link(runtime_root + "/" + link.path, link.target); !made) {
                report.failures.push_back(DownloadFailure{runtime_root + "/" + link.path, "", std::move(made.error())});
            }
        }
        // Only indexes marked virtual or map_to_resources need named copies; legacy_assets tells
        // the caller which of the two directories was used.
        if (index && (index->is_virtual || index->map_to_resources)) {
            copy_legacy_assets(*index, report);
            report.legacy_assets =
                fs::absolute(root_) / (index->map_to_resources ? "resources" : "assets/virtual/legacy");
        }
        report.version = std::move(version);
        return report;
    }

    // Joins prefix and the document's relative path, e.g. "libraries/" with "a/b.jar" gives
    // "libraries/a/b.jar".
    void add(std::vector<DownloadJob>& jobs, const FileRef& file, std::string_view prefix) {
        jobs.push_back(DownloadJob{file.url, std::string(prefix) + file.path, FileCheck{file.sha1, file.size},
                                   std::nullopt, false});
    }

    Result<AssetIndexDocument> asset_index(const AssetIndexRef& ref) {
        if (!is_safe_component(ref.id)) return fail(ErrorKind::Malformed, "bad asset index id {}", ref.id);
        const std::string relative = fmt::format("assets/indexes/{}.json", ref.id);
        // A size of zero is taken as unknown, so only the digest is checked.
        FileCheck check{ref.sha1, ref.size ? std::optional(ref.size) : std::nullopt};
        // The index goes through the download engine, so it is reused when verified, and is then
        // read back from disk.
        DownloadReport got = downloader_.run({DownloadJob{ref.url, relative, check, std::nullopt, false}});
        if (!got.failures.empty()) {
            auto& failure = got.failures.front();
            return fail(Error(fmt::format("asset index: download {}", failure.url), std::move(failure.reason)));
        }
        auto text = platform::read_file(root_ / relative, MAX_LARGE_DOCUMENT_SIZE);
        if (!text) return wrap(text.error(), "asset index");
        auto parsed = parse_asset_index(*text);
        if (!parsed) return wrap(parsed.error(), "asset index {}", ref.id);
        return parsed;
    }

    Result<std::string> choose_java(const Version& version, std::vector<DownloadJob>& jobs,
                                    std::vector<RuntimeEntry>& links, std::string& runtime_root) {
        // A version without a Java requirement is treated as Java 8 with the "jre-legacy" runtime.
        const unsigned needed = version.java_version ? version.java_version->major_version : 8;
        const std::string component = version.java_version ? version.java_version->component : "jre-legacy";
        const std::string& mode = options_.java;
        // "auto" takes the PATH java if java_fits accepts it, otherwise the vendor runtime;
        // "mojang" always takes the vendor runtime. "system" or an explicit path must exist, be
        // executable and be at least the needed major, so an explicit newer Java is accepted even
        // for older games.
        if (mode == "auto") {
            fs::path java = find_on_path("java");
            if (!java.empty()) {
                auto major = java_major(java);
                if (major && java_fits(*major, needed)) return java.string();
            }
        } else if (mode != "mojang") {
            fs::path java = mode == "system" ? find_on_path("java") : fs::path(mode);
            if (java.empty()) return fail(ErrorKind::NotFound, "no java on PATH; {} needs Java {}", version.id, needed);
            if (::access(java.c_str(), X_OK) != 0)
                return fail(ErrorKind::NotFound, "{} is not an executable", java.string());
            unsigned major = QUILL_TRY(java_major(java));
            if (major < needed) {
                return fail(ErrorKind::Usage, "{} is Java {}; {} needs Java {}", java.string(), major, version.id,
                            needed);
            }
            return java.string();
        }
        return runtime(component, jobs, links, runtime_root);
    }

    // The vendor's runtime for `component`: its files join the download; its links are made after.
    Result<std::string> runtime(const std::string& component, std::vector<DownloadJob>& jobs,
                                std::vector<RuntimeEntry>& links, std::string& runtime_root) {
        if (!is_safe_component(component))
            return fail(ErrorKind::Malformed, "bad Java runtime component {}", component);
        struct utsname machine {};
        ::uname(&machine);
        // The Java runtime list is keyed by platform, so an unsupported machine fails here before
        // any download.
        const std::string platform = QUILL_TRY(runtime_platform(machine.machine));
        const std::string base = fmt::format("runtime/{}/{}", component, platform);
        // Example: component C on platform P gives base "runtime/C/P", runtime_root
        // "runtime/C/P/C" and manifest "runtime/C/P/C.json".
        runtime_root = fmt::format("{}/{}", base, component);
        // The manifest is kept beside the runtime, so a complete install needs no server.
        const std::string manifest_path = fmt::format("{}/{}.json", base, component);
        std::string text;
        bool fetched = false;
        if (regular_file(root_ / manifest_path) && !options_.verify) {
            auto local = platform::read_file(root_ / manifest_path, MAX_LARGE_DOCUMENT_SIZE);
            if (local) text = std::move(*local);
        }
        // Empty text, from a missing, unreadable or verify-skipped manifest, becomes an error, so
        // the fetch branch below handles every such case along with a local copy that fails to
        // parse.
        auto entries = text.empty() ? Result<std::vector<RuntimeEntry>>(fail("")) : parse_runtime_manifest(text);
        if (!entries) {
            std::string list = QUILL_TRY(downloader_.fetch(
                options_.sources.manifest_base + std::string(RUNTIME_LIST_PATH), MAX_LARGE_DOCUMENT_SIZE));
            auto choice = parse_runtime_list(list, platform, component);
            if (!choice) return wrap(choice.error(), "Java runtime list");
            text = QUILL_TRY(downloader_.fetch(
                choice->manifest_url, MAX_LARGE_DOCUMENT_SIZE,
                FileCheck{choice->manifest_sha1,
                          choice->manifest_size ? std::optional(choice->manifest_size) : std::nullopt}));
            entries = parse_runtime_manifest(text);
            if (!entries) return wrap(entries.error(), "Java runtime {}", component);
            fetched = true;
        }
        bool has_java = false;
        for (auto& entry : *entries) {
            const std::string path = runtime_root + "/" + entry.path;
            switch (entry.kind) {
                // prepare makes only the parents of its path, so the "/x" suffix makes the listed
                // directory itself.
                case RuntimeEntry::Kind::directory: QUILL_TRY(dirs_.prepare(path + "/x")); break;
                // Links are kept for make_link after the download; the entry is moved since the
                // loop no longer needs it.
                case RuntimeEntry::Kind::link: links.push_back(std::move(entry)); break;
                case RuntimeEntry::Kind::file: {
                    has_java = has_java || entry.path == "bin/java";
                    const FileRef& raw = *entry.raw;
                    DownloadJob job{raw.url, path, FileCheck{raw.sha1, raw.size}, std::nullopt, entry.executable};
                    // With an LZMA copy listed, the compressed stream is fetched and checked
                    // against its own digest, and the raw digest then checks the unpacked file.
                    if (entry.lzma) {
                        job.url = entry.lzma->url;
                        job.check = FileCheck{entry.lzma->sha1, entry.lzma->size};
                        job.unpacked = FileCheck{raw.sha1, raw.size};
                    }
                    jobs.push_back(std::move(job));
                    break;
                }
            }
        }
        if (!has_java) return fail(ErrorKind::Malformed, "Java runtime {} has no bin/java", component);
        // Saved only when fetched, and only after its entries were accepted, so a saved manifest
        // is one that parsed and listed bin/java.
        if (fetched) QUILL_TRY(save(manifest_path, text));
        return (fs::absolute(root_) / runtime_root / "bin/java").string();
    }

    Status make_link(const std::string& relative, const std::string& target) {
        QUILL_TRY(dirs_.prepare(relative));
        const fs::path at = root_ / relative;
        std::error_code ec;
        // An existing link with the same target is left alone, so repeated installs do not touch
        // it.
        if (fs::is_symlink(fs::symlink_status(at, ec)) && fs::read_symlink(at, ec) == target) return {};
        fs::path temporary = at;
        temporary += ".quill-link";
        fs::remove(temporary, ec);
        // The link is made under a temporary name and renamed over `at`, replacing whatever was
        // there in one step; the temporary is removed if either call fails.
        if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), at.c_str()) != 0) {
            // errno is read before fs::remove below, which may change it.
            Error cause(std::strerror(errno));
            fs::remove(temporary, ec);
            return fail(Error(ErrorKind::Io, fmt::format("link {}", at.string()), std::move(cause)));
        }
        return {};
    }

    // Versions before 1.7.3 read their assets by name, from copies.
    void copy_legacy_assets(const AssetIndexDocument& index, InstallReport& report) {
        // map_to_resources indexes copy into "resources/"; virtual ones go to
        // "assets/virtual/legacy/".
        const std::string prefix = index.map_to_resources ? "resources/" : "assets/virtual/legacy/";
        for (const auto& object : index.objects) {
            const std::string relative = prefix + object.name;
            const fs::path source = root_ / "assets" / asset_object_path(object.hash);
            const fs::path target = root_ / relative;
            struct stat st {};
            // A regular file of the right size is kept without comparing its contents.
            if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) == object.size) {
                continue;
            }
            if (!regular_file(source)) continue;  // its download failed and is listed already
            std::error_code ec;
            auto prepared = dirs_.prepare(relative);
            // overwrite_existing replaces a copy whose size did not match.
            if (prepared) fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
            if (!prepared || ec) {
                report.failures.push_back(DownloadFailure{
                    relative, "", prepared ? Error(ErrorKind::Io, ec.message()) : std::move(prepared.error())});
            }
        }
    }

    const InstallOptions& options_;
    fs::path root_;
    FileRecord record_;
    Downloader downloader_;
    SafeDirectories dirs_;
    Environment env_;
    std::optional<assets::Manifest> manifest_;
};

}  // namespace

// Example: "fabric" leaves the version empty (one is chosen during install), "neoforge:21.1.72"
// sets that version, and "fabric:" is rejected as an empty version.
Result<LoaderChoice> parse_loader(std::string_view text) {
    auto colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    LoaderChoice choice;
    if (name == "fabric") {
        choice.kind = LoaderKind::fabric;
    } else if (name == "neoforge") {
        choice.kind = LoaderKind::neoforge;
    } else {
        return fail(ErrorKind::Usage, "unknown loader {} (expected fabric or neoforge)", name);
    }
    if (colon != std::string_view::npos) {
        choice.version = std::string(text.substr(colon + 1));
        if (choice.version.empty() || !is_safe_component(choice.version)) {
            return fail(ErrorKind::Usage, "bad loader version {}", choice.version);
        }
    }
    return choice;
}

Result<Sources> sources_from_settings() {
    Sources sources;
    sources.manifest_base = platform::service_base("MANIFEST_BASE", assets::MANIFEST_BASE_DEFAULT);
    sources.resources_base = platform::service_base("RESOURCES_BASE", RESOURCES_BASE_DEFAULT);
    sources.fabric_meta_base = platform::service_base("FABRIC_META_BASE", mods::FABRIC_META_BASE_DEFAULT);
    sources.neoforge_maven_base = platform::service_base("NEOFORGE_MAVEN_BASE", mods::NEOFORGE_MAVEN_BASE_DEFAULT);
    // An unset variable means no mirrors; a set but malformed one fails the whole call.
    const char* mirrors = std::getenv("QUILL_DOWNLOAD_MIRRORS");
    if (mirrors != nullptr) {
        auto parsed = parse_mirrors(mirrors);
        if (!parsed) return wrap(parsed.error(), "QUILL_DOWNLOAD_MIRRORS");
        sources.mirrors = std::move(*parsed);
    }
    return sources;
}

// Picks the installed version with the latest release_time, compared as plain strings, with ties
// going to the larger id. Entries whose document is missing, unreadable or names another id are
// skipped. A versions directory that cannot be listed yields no entries and so the NotFound error.
Result<std::string> newest_installed(const fs::path& game_dir) {
    std::error_code ec;
    std::string best_id;
    std::string best_time;
    for (const auto& entry : fs::directory_iterator(game_dir / "versions", ec)) {
        const std::string id = entry.path().filename().string();
        if (!is_safe_component(id)) continue;
        auto text = platform::read_file(entry.path() / (id + ".json"), platform::http::MAX_DOCUMENT_SIZE);
        if (!text) continue;
        auto version = parse_version(*text);
        if (!version || version->id != id) continue;
        if (best_id.empty() || version->release_time > best_time ||
            (version->release_time == best_time && id > best_id)) {
            best_id = id;
            best_time = version->release_time;
        }
    }
    if (best_id.empty()) {
        return fail(ErrorKind::NotFound, "no version installed in {}; install one with `quill install`",
                    game_dir.string());
    }
    return best_id;
}

Environment this_machine() {
    Environment env;
    struct utsname machine {};
    if (::uname(&machine) == 0) {
        env.os_arch = machine.machine;
        env.os_version = machine.release;
    }
    const std::string_view arch = env.os_arch;
    // Example: "x86_64" and "aarch64" count as 64 bits, "armv7l" and "i686" as 32; an empty arch,
    // left by a failed uname, also counts as 64.
    env.bits = arch == "i386" || arch == "i686" || arch == "x86" || arch.starts_with("arm") ? 32 : 64;
    return env;
}

// A fresh Installer per call, so the manifest cache, record and directory knowledge last for this
// install only.
Result<InstallReport> install(const InstallOptions& options) {
    Installer installer(options);
    return installer.run();
}

}  // namespace quill::install
