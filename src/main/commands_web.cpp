#include <algorithm>

#include <fmt/core.h>

#include "assets/manifest.hpp"
#include "auth/account.hpp"
#include "auth/microsoft.hpp"
#include "auth/skin.hpp"
#include "auth/yggdrasil.hpp"
#include "main/commands.hpp"
#include "mods/loaders.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace quill::cli {

Status run_fetch(const Args& args) {
    auto manifest = assets::fetch_version_manifest();
    if (!manifest) return fail(manifest.error());
    auto entry = std::find_if(manifest->versions.begin(), manifest->versions.end(),
                              [&](const assets::ManifestVersion& v) { return v.id == args.version; });
    if (entry == manifest->versions.end()) return fail("version {} not found in manifest", args.version);

    auto version = assets::fetch_version_json(entry->url);
    if (!version) return fail(version.error());
    auto download = version->downloads.find(args.kind);
    if (download == version->downloads.end()) return fail("no download named {}", args.kind);

    fmt::print(stderr, "downloading {} ({} bytes)\n", platform::http::redact_url(download->second.url),
               download->second.size);
    std::fflush(stderr);
    auto bytes = assets::download_bytes(download->second.url);
    if (!bytes) return fail(bytes.error());
    if (auto checked = assets::verify_sha1(platform::as_bytes(*bytes), download->second.sha1); !checked) {
        return fail(checked.error());
    }

    std::string out = args.out ? *args.out : fmt::format("{}-{}.jar", args.kind, args.version);
    // Only verified bytes reach the path, and never as a partly written file.
    if (auto written = platform::write_file_atomic(out, std::string_view(*bytes)); !written) {
        return fail(written.error());
    }
    std::string java = version->java_version ? std::to_string(version->java_version->major_version) : "?";
    print_report(fmt::format("saved {} ({} bytes, sha1 verified, java {})", out, bytes->size(), java));
    return {};
}

Status run_matrix(const Args& args) {
    if (!args.game) {
        auto releases = assets::release_versions();
        if (!releases) return fail(releases.error());
        print_report(platform::json::pretty(platform::json::Ordered(*releases)));
        return {};
    }
    auto matrix = mods::loader_matrix(*args.game);
    if (!matrix) return fail(matrix.error());
    print_report(platform::json::pretty(mods::matrix_json(*matrix)));
    return {};
}

Status run_sweep(const Args& args) {
    auto releases = assets::release_versions();
    if (!releases) return fail(releases.error());
    if (releases->size() > args.max_games) releases->resize(args.max_games);
    auto items = mods::sweep(*releases);
    print_report(platform::json::pretty(mods::sweep_json(items)));
    return {};
}

Status run_auth_yggdrasil(const Args& args) {
    auto account = auth::yggdrasil_sign_in(args.authserver, args.username, args.password);
    if (!account) return fail(account.error());
    print_report(auth::account_report(*account));
    return {};
}

Status run_auth_yggdrasil_join(const Args& args) {
    if (auto joined = auth::yggdrasil_join(args.authserver, args.access_token, args.selected_profile, args.server_id);
        !joined) {
        return fail(joined.error());
    }
    print_report("join ok");
    return {};
}

Status run_microsoft_join(const Args& args) {
    if (auto joined = auth::services_join(args.access_token, args.selected_profile, args.server_id); !joined) {
        return fail(joined.error());
    }
    print_report("microsoft join ok");
    return {};
}

Status run_auth_microsoft_device(const Args& args) {
    auto code = auth::request_device_code(args.client_id);
    if (!code) return fail(code.error());
    print_report(fmt::format("user code: {}\nopen: {}\nexpires in {}s (poll every {}s)", code->user_code,
                             code->verification_uri, code->expires_in, code->interval));
    return {};
}

Status run_skin_fetch(const Args& args) {
    auto uuid = platform::Uuid::parse(args.uuid);
    if (!uuid) return fail(uuid.error());
    auto skin = auth::fetch_skin(*uuid);
    if (!skin) return fail(skin.error());
    print_report(platform::json::pretty(auth::skin_json(*skin)));
    return {};
}

}  // namespace quill::cli
