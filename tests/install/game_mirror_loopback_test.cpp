/*
 * Checks the loopback server and the game fixture that the install tests rely on. The GameMirror
 * tests talk to the server over real HTTP through httplib: range replies and status codes, the
 * request log per path, fault injection per path, and 64 keep-alive clients at once. The
 * GameFixture tests walk the documents that make_game publishes on the mirror. They check that
 * every listed file is served with its listed size and SHA-1, that the documents link to one
 * another as a client follows them, and that packed runtime files unpack to their raw digests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/game_fixture.hpp"
#include "support/game_mirror.hpp"

namespace quill::test {
namespace {

// Byte i is 'a' + i % 26, so any range's expected bytes are a substring of this string. For
// example, byte 600 is 'c' because 600 % 26 = 2.
std::string numbered_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// A fresh client for each call, so every request opens its own connection and a dropped connection
// yields a false Result. The 5 s read timeout bounds a server that stops answering. Range is sent
// only when given.
httplib::Result fetch(const GameMirror& mirror, const std::string& path, const std::string& range = "") {
    httplib::Client client("127.0.0.1", mirror.port());
    client.set_read_timeout(5, 0);
    httplib::Headers headers;
    if (!range.empty()) headers.emplace("Range", range);
    return client.Get(path.c_str(), headers);
}

TEST(GameMirror, AnswersRangesLikeADownloadHost) {
    GameMirror mirror;
    const std::string body = numbered_bytes(1000);
    mirror.put("/f", body);
    struct Case {
        const char* name;
        std::string range;
        int status;
        std::string body;
        std::string content_range;
    };
    const Case cases[] = {
        {"whole", "", 200, body, ""},
        {"open tail", "bytes=600-", 206, body.substr(600), "bytes 600-999/1000"},
        {"closed", "bytes=10-19", 206, body.substr(10, 10), "bytes 10-19/1000"},
        {"last past the end", "bytes=990-5000", 206, body.substr(990), "bytes 990-999/1000"},
        {"suffix", "bytes=-5", 206, body.substr(995), "bytes 995-999/1000"},
        {"first past the end", "bytes=1000-", 416, "range not satisfiable", "bytes */1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = fetch(mirror, "/f", c.range);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        // Content-Length must equal the body length on every reply, including the 416 text.
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    }
    auto unknown = fetch(mirror, "/nothing");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    auto log = mirror.requests();
    // The log keeps requests in order and includes the 404, hence one more entry than the table.
    // log[1] is the open-tail request.
    ASSERT_EQ(log.size(), std::size(cases) + 1);
    EXPECT_EQ(log[1].path, "/f");
    EXPECT_EQ(log[1].range, "bytes=600-");
    EXPECT_EQ(log[1].status, 206);
    // count() is per path: six hits on /f and one on /nothing.
    EXPECT_EQ(mirror.count("/f"), std::size(cases));
    EXPECT_EQ(mirror.count("/nothing"), 1u);
}

TEST(GameMirror, InjectsFaultsPerPath) {
    GameMirror mirror;
    const std::string body = numbered_bytes(40000);
    for (const char* path : {"/cut", "/norange", "/busy", "/wrong", "/always", "/gone", "/cut-norange", "/other"}) {
        mirror.put(path, body);
    }
    mirror.fault("/cut", Fault::cut_once());
    mirror.fault("/norange", Fault::ignore_range());
    mirror.fault("/busy", Fault::status_first_n(503, 2, {{"Retry-After", "1"}}));
    mirror.fault("/wrong", Fault::wrong_bytes_once());
    mirror.fault("/always", Fault::wrong_bytes_always());
    mirror.fault("/gone", Fault::missing());
    mirror.fault("/cut-norange", Fault::cut_once());
    // Two faults on one path combine: the first request is cut, and range is ignored as well.
    mirror.fault("/cut-norange", Fault::ignore_range());

    {
        SCOPED_TRACE("cut_once drops the connection mid-body, then serves the whole file");
        // The cut drops the connection, so the client gets no Result at all.
        EXPECT_FALSE(fetch(mirror, "/cut"));
        auto again = fetch(mirror, "/cut");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        EXPECT_EQ(again->body, body);
    }
    {
        SCOPED_TRACE("a cut file resumes with a range");
        EXPECT_FALSE(fetch(mirror, "/cut-norange", "bytes=100-"));
        auto again = fetch(mirror, "/cut-norange", "bytes=100-");
        ASSERT_TRUE(again);
        // The retry after the cut gets 200 and the whole body, not 206, because ignore_range is
        // also set on this path.
        EXPECT_EQ(again->status, 200);
        EXPECT_EQ(again->body, body);
        EXPECT_EQ(again->get_header_value("Content-Range"), "");
    }
    {
        SCOPED_TRACE("ignore_range");
        auto res = fetch(mirror, "/norange", "bytes=20000-");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, body);
    }
    {
        SCOPED_TRACE("status_first_n");
        for (int i = 0; i < 2; ++i) {
            auto res = fetch(mirror, "/busy");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 503);
            // The forced status carries the extra headers given to status_first_n on each of the
            // two replies.
            EXPECT_EQ(res->get_header_value("Retry-After"), "1");
        }
        auto res = fetch(mirror, "/busy");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, body);
    }
    {
        SCOPED_TRACE("wrong bytes keep the length");
        auto first = fetch(mirror, "/wrong");
        ASSERT_TRUE(first);
        // Wrong bytes keep the original length, so only a digest check can catch them.
        EXPECT_EQ(first->body.size(), body.size());
        EXPECT_NE(first->body, body);
        auto second = fetch(mirror, "/wrong");
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, body);
        for (int i = 0; i < 2; ++i) {
            // wrong_bytes_always also corrupts ranged replies, which keep status 206 and a length
            // of 40000 - 10.
            auto res = fetch(mirror, "/always", "bytes=10-");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 206);
            EXPECT_EQ(res->body.size(), body.size() - 10);
            EXPECT_NE(res->body, body.substr(10));
        }
    }
    {
        SCOPED_TRACE("missing");
        auto res = fetch(mirror, "/gone");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    // Faults on other paths leave /other untouched.
    auto other = fetch(mirror, "/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, body);
}

// A keep-alive connection holds a server thread: 64 clients that each keep theirs open must all be
// answered while the others wait, not after the idle ones time out.
TEST(GameMirror, Serves64KeepAliveConnectionsAtOnce) {
    GameMirror mirror;
    mirror.put("/a", numbered_bytes(3000));
    mirror.put("/b", numbered_bytes(5000));
    constexpr int CLIENTS = 64;
    // A barrier: each client makes its first request, then waits for all 64 to arrive before
    // making its second. Every connection stays open while the others are still being answered, so
    // the server must hold 64 live connections at once.
    std::mutex mutex;
    std::condition_variable all_in;
    int arrived = 0;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENTS; ++i) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", mirror.port());
            client.set_keep_alive(true);
            client.set_read_timeout(10, 0);
            auto first = client.Get("/a");
            bool together;
            {
                std::unique_lock lock(mutex);
                ++arrived;
                all_in.notify_all();
                // Waits at most 4 s. On timeout, together is false and that client is not counted
                // as ok.
                together = all_in.wait_for(lock, std::chrono::seconds(4), [&] { return arrived == CLIENTS; });
            }
            // The second request goes over the same kept-alive connection.
            auto second = client.Get("/b");
            if (together && first && first->status == 200 && second && second->body.size() == 5000) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), CLIENTS);
}

TEST(GameFixture, ServesEveryFileTheDocumentsName) {
    GameMirror mirror;
    GameOptions options;
    // old_natives adds the old-style per-OS natives library, which the lwjgl-platform expectation
    // below looks for.
    options.old_natives = true;
    GameFixture game = make_game(mirror, options);

    // Maps an upstream URL to its mirror path. A file that is not served yields a marker string,
    // so the size and hash checks fail instead of the test crashing.
    auto served = [&](const std::string& url) -> std::string {
        auto bytes = mirror.get(GameFixture::mirror_path(url));
        return bytes ? *bytes : std::string("<not served>");
    };
    std::set<std::string> paths;
    for (const auto* list : {&game.vanilla_files, &game.fabric_files}) {
        for (const ExpectedFile& f : *list) {
            SCOPED_TRACE(f.path);
            // No path may appear in both lists or twice in one list.
            EXPECT_TRUE(paths.insert(f.path).second) << "listed twice";
            std::string bytes = served(f.url);
            EXPECT_EQ(bytes.size(), f.size);
            EXPECT_EQ(sha1_hex(bytes), f.sha1);
        }
    }
    EXPECT_TRUE(paths.count("libraries/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar"));
    // The linux natives are listed and the windows ones are not.
    EXPECT_FALSE(paths.count("libraries/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-windows.jar"));
    EXPECT_TRUE(paths.count("libraries/net/java/dev/jna/jna-platform/5.14.0/jna-platform-5.14.0.jar"));
    EXPECT_TRUE(paths.count(
        "libraries/org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209-natives-linux-64.jar"));
    EXPECT_TRUE(
        paths.count("libraries/net/fabricmc/sponge-mixin/0.15.3+mixin.0.8.7/sponge-mixin-0.15.3+mixin.0.8.7.jar"));
    ASSERT_EQ(game.fabric_superseded.size(), 1u);
    // The fixture names exactly one superseded path, and that path is still among the listed
    // files.
    EXPECT_TRUE(paths.count(game.fabric_superseded[0]));

    // The documents chain together through the mirror as a client would follow them.
    auto manifest = nlohmann::json::parse(served("https://piston-meta.mojang.com/mc/game/version_manifest_v2.json"));
    EXPECT_EQ(manifest["latest"]["release"], "1.21.1");
    // The second manifest entry's URL leads to the version document, and the manifest's sha1 for
    // it must match the bytes served at game.version_url.
    auto version = nlohmann::json::parse(served(manifest["versions"][1]["url"].get<std::string>()));
    EXPECT_EQ(sha1_hex(served(game.version_url)), manifest["versions"][1]["sha1"]);
    EXPECT_EQ(version["libraries"].size(), 13u);
    auto index = nlohmann::json::parse(served(version["assetIndex"]["url"].get<std::string>()));
    EXPECT_EQ(index["objects"].size(), 300u);
    std::uint64_t objects_bytes = 0;
    std::size_t objects = 0;
    for (const ExpectedFile& f : game.vanilla_files) {
        if (f.path.starts_with("assets/objects/")) objects_bytes += f.size, ++objects;
    }
    EXPECT_EQ(objects, 299u);  // one index entry repeats another's object
    // The asset object sizes add up exactly to the asset_bytes option.
    EXPECT_EQ(objects_bytes, options.asset_bytes);
    auto profile = nlohmann::json::parse(served(game.fabric_files[0].url));
    EXPECT_EQ(profile["id"], game.fabric_id);
    EXPECT_EQ(profile["inheritsFrom"], "1.21.1");
    auto loaders = nlohmann::json::parse(served("https://meta.fabricmc.net/v2/versions/loader/1.21.1"));
    // The first loader listed is not stable, and the second is 0.16.5.
    EXPECT_EQ(loaders[0]["loader"]["stable"], false);
    EXPECT_EQ(loaders[1]["loader"]["version"], "0.16.5");

    std::string mirrors;
    for (const auto& [name, value] : game.env) {
        if (name == "QUILL_DOWNLOAD_MIRRORS") mirrors = value;
    }
    // The fixture's environment carries a mirror setting that rewrites the libraries host to the
    // mirror's /libraries.
    EXPECT_NE(mirrors.find("https://libraries.minecraft.net=" + mirror.base() + "/libraries"), std::string::npos);
    EXPECT_THROW(GameFixture::mirror_path("https://example.com/x"), std::invalid_argument);
    // mirror_path refuses hosts it does not serve, including a host that merely begins with a
    // served host's name.
    EXPECT_THROW(GameFixture::mirror_path("https://libraries.minecraft.net.example.com/x"), std::invalid_argument);
}

TEST(GameFixture, RuntimeLzmaUnpacksToTheRawFile) {
    GameMirror mirror;
    GameFixture game = make_game(mirror);
    // Follows the runtime list to the manifest the fixture names, as a client would.
    auto list = nlohmann::json::parse(*mirror.get(GameFixture::mirror_path(game.runtime_list_url)));
    EXPECT_EQ(list["linux"]["java-runtime-delta"][0]["manifest"]["url"], game.runtime_manifest_url);
    auto manifest = nlohmann::json::parse(*mirror.get(GameFixture::mirror_path(game.runtime_manifest_url)));

    int packed = 0;
    bool raw_only = false;
    bool java = false;
    bool link = false;
    for (const RuntimeEntry& entry : game.runtime_files) {
        SCOPED_TRACE(entry.path);
        const auto& listed = manifest["files"][entry.path];
        // A link entry must list the same target in the manifest.
        if (entry.type == RuntimeEntry::Type::link) {
            EXPECT_EQ(listed["target"], entry.target);
            link = true;
        }
        // Only plain files have downloads to check.
        if (entry.type != RuntimeEntry::Type::file) continue;
        std::string raw = *mirror.get(GameFixture::mirror_path(entry.raw_url));
        EXPECT_EQ(sha1_hex(raw), entry.sha1);
        EXPECT_EQ(listed["downloads"]["raw"]["sha1"], entry.sha1);
        EXPECT_EQ(listed["executable"], entry.executable);
        if (entry.path == "bin/java") {
            // bin/java must be executable and begin with a shell line.
            java = entry.executable && raw.starts_with("#!/bin/sh\n");
        }
        // A file with no packed URL must list no lzma download in the manifest.
        if (entry.lzma_url.empty()) {
            raw_only = !listed["downloads"].contains("lzma");
            continue;
        }
        std::string lzma = *mirror.get(GameFixture::mirror_path(entry.lzma_url));
        EXPECT_EQ(sha1_hex(lzma), listed["downloads"]["lzma"]["sha1"]);
        // The packed bytes must match the manifest's lzma digest, and decompressing them must give
        // the raw digest.
        EXPECT_EQ(sha1_hex(lzma_alone_decompress(lzma)), entry.sha1);
        ++packed;
    }
    // At least three packed files, a raw-only one, the executable java and a link must all have
    // been seen.
    EXPECT_GE(packed, 3);
    EXPECT_TRUE(raw_only);
    EXPECT_TRUE(java);
    EXPECT_TRUE(link);
}

}  // namespace
}  // namespace quill::test
