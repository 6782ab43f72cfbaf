/*
 * Reads the version manifest and per-version documents, and downloads a jar with a SHA-1 check.
 * parse_manifest and parse_version_json turn text into plain structs through small read_* helpers,
 * which stop at the first missing or mistyped field. fetch_version_manifest and fetch_version_json
 * put an HTTP GET in front of them and label a broken body as invalid JSON. fetch_jar chains the
 * steps: the manifest, the matching version entry, its document and the named download. It ends
 * with download_verified, which hashes the stream as it writes and commits the output only once
 * the digest matches.
 */
#include "assets/manifest.hpp"

#include <algorithm>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/http.hpp"
#include "platform/json_budget.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::assets {

namespace json = platform::json;
namespace http = platform::http;

namespace {

// On failure QUILL_TRY returns the lookup error before `out` is assigned, so `out` keeps its old
// value.
Status read_text(const json::Object& object, std::string_view key, std::string& out) {
    out = QUILL_TRY(object.string(key));
    return {};
}

Status read_size(const json::Object& object, std::string_view key, std::uint64_t& out) {
    out = QUILL_TRY(object.u64(key));
    return {};
}

Result<Download> read_download(const json::Object& object) {
    Download out;
    QUILL_TRY(read_text(object, "url", out.url));
    QUILL_TRY(read_text(object, "sha1", out.sha1));
    QUILL_TRY(read_size(object, "size", out.size));
    return out;
}

Result<AssetIndex> read_asset_index(const json::Object& object) {
    AssetIndex out;
    QUILL_TRY(read_text(object, "id", out.id));
    QUILL_TRY(read_text(object, "sha1", out.sha1));
    QUILL_TRY(read_size(object, "size", out.size));
    QUILL_TRY(read_text(object, "url", out.url));
    return out;
}

Result<JavaVersion> read_java_version(const json::Object& object) {
    JavaVersion out;
    QUILL_TRY(read_text(object, "component", out.component));
    std::uint64_t major = 0;
    QUILL_TRY(read_size(object, "majorVersion", major));
    // u64 accepts values that do not fit the 32-bit field, so the range is checked before
    // narrowing: 4294967296 fails instead of wrapping to 0.
    if (major > std::numeric_limits<std::uint32_t>::max()) {
        return fail("{}: integer {} out of range", object.key_path("majorVersion"), major);
    }
    out.major_version = static_cast<std::uint32_t>(major);
    return out;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    // The manifest read is bounded by the HTTP client's largest document size; parse_version_json
    // passes no such options.
    return json::read(text, {.byte_bound = http::MAX_DOCUMENT_SIZE}, [](const json::Value& value) -> Result<Manifest> {
        auto root = QUILL_TRY(json::Object::of(value));
        auto versions = QUILL_TRY(root.array("versions"));
        Manifest out;
        out.versions.reserve(versions->size());
        for (std::size_t i = 0; i < versions->size(); ++i) {
            // element_path gives the error a location for element i of `versions`.
            auto entry = QUILL_TRY(json::Object::of((*versions)[i], root.element_path("versions", i)));
            ManifestVersion version;
            QUILL_TRY(read_text(entry, "id", version.id));
            QUILL_TRY(read_text(entry, "type", version.type));
            QUILL_TRY(read_text(entry, "url", version.url));
            // An absent sha1 leaves the field empty, but a present one that fails to read fails
            // the whole manifest.
            if (entry.has("sha1")) QUILL_TRY(read_text(entry, "sha1", version.sha1));
            out.versions.push_back(std::move(version));
        }
        return out;
    });
}

Result<VersionJson> parse_version_json(std::string_view text) {
    return json::read(text, [](const json::Value& value) -> Result<VersionJson> {
        auto root = QUILL_TRY(json::Object::of(value));
        VersionJson out;
        QUILL_TRY(read_text(root, "id", out.id));
        // An absent section is skipped, while an error from optional_object still ends the parse.
        // This holds for downloads, assetIndex and javaVersion alike.
        auto downloads = QUILL_TRY(root.optional_object("downloads"));
        if (downloads) {
            for (const auto& [name, item] : downloads->value().items()) {
                // Every download entry must be an object carrying url, sha1 and size. It is keyed
                // by its member name, which is what fetch_jar matches `kind` against.
                auto entry = QUILL_TRY(json::Object::of(item, downloads->key_path(name)));
                auto download = QUILL_TRY(read_download(entry));
                out.downloads.emplace(name, std::move(download));
            }
        }
        auto asset_index = QUILL_TRY(root.optional_object("assetIndex"));
        if (asset_index) {
            out.asset_index = QUILL_TRY(read_asset_index(*asset_index));
        }
        auto java = QUILL_TRY(root.optional_object("javaVersion"));
        if (java) {
            out.java_version = QUILL_TRY(read_java_version(*java));
        }
        return out;
    });
}

Result<Manifest> fetch_version_manifest() {
    std::string url =
        platform::service_base("MANIFEST_BASE", MANIFEST_BASE_DEFAULT) + "/mc/game/version_manifest_v2.json";
    auto body = http::get(url);
    if (!body) {
        // A body that failed while being read is reported as invalid JSON, the same as a parse
        // error. Any other failure is reported as a failed fetch.
        if (http::is_body_failure(body.error())) return wrap(body.error(), "invalid manifest json");
        return wrap(body.error(), "failed to fetch version manifest");
    }
    auto manifest = parse_manifest(*body);
    if (!manifest) return wrap(manifest.error(), "invalid manifest json");
    return manifest;
}

Result<VersionJson> fetch_version_json(std::string_view url) {
    auto body = http::get(url);
    if (!body) {
        if (http::is_body_failure(body.error())) return wrap(body.error(), "invalid version json");
        // The URL comes from the manifest, so it is passed through redact_url before going into
        // the message.
        return wrap(body.error(), "GET {}", http::redact_url(url));
    }
    auto version = parse_version_json(*body);
    if (!version) return wrap(version.error(), "invalid version json");
    return version;
}

namespace {

// Only `expected` is folded to lowercase, one character at a time, so "ABc1" compares as "abc1". A
// length difference fails before the loop starts.
Status check_sha1(const platform::Sha1Digest& digest, std::string_view expected) {
    std::string got = platform::to_hex(digest);
    bool same = got.size() == expected.size();
    for (std::size_t i = 0; same && i < got.size(); ++i) {
        char e = expected[i];
        if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
        same = got[i] == e;
    }
    if (!same) return fail("sha1 mismatch: got {}, expected {}", got, expected);
    return {};
}

}  // namespace

Status verify_sha1(std::span<const std::uint8_t> bytes, std::string_view expected) {
    return check_sha1(platform::sha1(bytes), expected);
}

Result<std::uint64_t> download_verified(const Download& download, platform::OutputFile& out,
                                        const DownloadProgress& progress) {
    platform::Sha1Stream digest;
    std::uint64_t received = 0;
    bool write_failed = false;
    // A jar is tens of MiB: give it time, but never more bytes than were published.
    const http::Limits jar_limits{.max_body = download.size, .deadline = std::chrono::minutes(30)};
    auto fetched = http::get_streamed(
        download.url,
        [&](std::span<const std::uint8_t> piece) -> Status {
            // Each piece is hashed and counted before it is written, so progress includes a piece
            // even when writing it then fails.
            digest.update(piece);
            received += piece.size();
            if (progress) progress(received);
            auto written = out.write(piece);
            // Remembering a write failure lets the error path below tell it apart from a transfer
            // error, since both come back through `fetched`.
            write_failed = !written;
            return written;
        },
        jar_limits);
    if (!fetched) {
        // A failed write is the operating system's error as it is; the client already reports a
        // broken body as "read body" over the transfer error.
        if (write_failed || http::is_body_failure(fetched.error())) return fail(fetched.error());
        return wrap(fetched.error(), "GET {}", http::redact_url(download.url));
    }
    // The digest is checked only after the whole body has arrived, and commit follows only a
    // match.
    QUILL_TRY(check_sha1(digest.finish(), download.sha1));
    QUILL_TRY(out.commit());
    return received;
}

Result<FetchedJar> fetch_jar(std::string_view version, std::string_view kind, std::optional<std::string> out,
                             JarFetchObserver& observer) {
    // Each call fetches the manifest again. Versions are matched by exact id, and the first match
    // wins.
    auto manifest = QUILL_TRY(fetch_version_manifest());
    auto entry = std::find_if(manifest.versions.begin(), manifest.versions.end(),
                              [&](const ManifestVersion& v) { return v.id == version; });
    if (entry == manifest.versions.end()) return fail("version {} not found in manifest", version);

    auto document = QUILL_TRY(fetch_version_json(entry->url));
    auto download = document.downloads.find(std::string(kind));
    if (download == document.downloads.end()) return fail("no download named {}", kind);

    FetchedJar fetched;
    // With kind "client" and version "1.21.1" and no `out`, the path is "client-1.21.1.jar".
    fetched.path = out ? std::move(*out) : fmt::format("{}-{}.jar", kind, version);
    if (document.java_version) fetched.java_major_version = document.java_version->major_version;
    // on_download fires before the output is opened. If opening fails, the function returns with
    // on_transfer_end never called.
    observer.on_download(download->second);
    auto file = QUILL_TRY(platform::OutputFile::open(fetched.path));
    fetched.to_standard_output = file.is_standard_output();
    auto received =
        download_verified(download->second, file, [&observer](std::uint64_t n) { observer.on_progress(n); });
    // on_transfer_end runs whether or not the download succeeded, and before its error is
    // returned.
    observer.on_transfer_end();
    if (!received) return fail(received.error());
    fetched.bytes = *received;
    return fetched;
}

std::vector<std::string> release_ids(const Manifest& manifest) {
    std::vector<std::string> out;
    for (const auto& version : manifest.versions) {
        // The type must be exactly "release"; other types are skipped.
        if (version.type == "release") out.push_back(version.id);
    }
    return out;
}

Result<std::vector<std::string>> release_versions() {
    auto manifest = QUILL_TRY(fetch_version_manifest());
    return release_ids(manifest);
}

}  // namespace quill::assets
