/*
 * Tests fetching the version manifest and version JSON, streaming a verified download and checking
 * SHA-1 digests. Every request goes to an HttpMock server that holds canned responses per method
 * and path. ManifestBase points fetch_version_manifest at the mock through the QUILL_MANIFEST_BASE
 * environment variable. It must therefore exist before the fetch, and it clears the variable when
 * it goes out of scope. Failures are checked on the top message, on the first cause, or on the
 * full text of format_error_report.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "assets/manifest.hpp"
#include "platform/crypto.hpp"
#include "support/http_mock.hpp"
#include "support/temp_dir.hpp"

namespace quill::assets {
namespace {

using test::HttpMock;
using test::MockResponse;

// Path the fetch adds to the configured base; the first test checks that the request used exactly
// this path.
constexpr const char* MANIFEST_PATH = "/mc/game/version_manifest_v2.json";

// Points the manifest setting at a mock for the life of the object.
struct ManifestBase {
    // Overwrite flag 1 replaces any value already set; unsetenv in the destructor keeps one test's
    // mock address out of the next.
    explicit ManifestBase(const std::string& base) { ::setenv("QUILL_MANIFEST_BASE", base.c_str(), 1); }
    ~ManifestBase() { ::unsetenv("QUILL_MANIFEST_BASE"); }
};

TEST(Manifest, ReadsVersionsInOrderAndKeepsReleases) {
    HttpMock mock;
    mock.on("GET", MANIFEST_PATH,
            MockResponse{.body = R"({"latest":{"release":"1.21.1"},"versions":[)"
                                 R"({"id":"24w33a","type":"snapshot","url":"u1","sha1":"x"},)"
                                 R"({"id":"1.21.1","type":"release","url":"u2"},)"
                                 R"({"id":"1.21","type":"release","url":"u3"},)"
                                 R"({"id":"b1.7.3","type":"old_beta","url":"u4"}]})"});
    // A base ending in a slash still yields a request for exactly MANIFEST_PATH, as checked below,
    // so no doubled slash is sent.
    ManifestBase base(mock.base() + "/");
    auto manifest = fetch_version_manifest();
    ASSERT_TRUE(manifest) << format_error_report(manifest.error());
    // All four entries are kept in manifest order whatever their type; only the first carries a
    // sha1, so that key is optional per entry.
    ASSERT_EQ(manifest->versions.size(), 4u);
    EXPECT_EQ(manifest->versions[1].url, "u2");
    // release_ids keeps only entries of type "release", in manifest order, dropping the snapshot
    // and the old_beta entry.
    EXPECT_EQ(release_ids(*manifest), (std::vector<std::string>{"1.21.1", "1.21"}));
    ASSERT_EQ(mock.requests().size(), 1u);
    EXPECT_EQ(mock.requests()[0].path, MANIFEST_PATH);
}

TEST(Manifest, Failures) {
    struct Case {
        const char* name;
        MockResponse response;
        std::string want;
    };
    // An empty want skips the full-report check; {base} is filled in with the mock's address at
    // run time.
    const Case cases[] = {
        {"server error",
         {.status = 503},
         "failed to fetch version manifest\n\nCaused by:\n    HTTP status 503 from {base}" +
             std::string(MANIFEST_PATH)},
        {"entry without type, not the one wanted",
         {.body = R"({"versions":[{"id":"1.21.1","type":"release","url":"u"},{"id":"x","url":"u"}]})"},
         "invalid manifest json\n\nCaused by:\n    Failed to read JSON: missing key \"versions[1].type\""},
        {"trailing text", {.body = R"({"versions":[]} x)"}, ""},
        {"body cut short", {.body = R"({"versions":[)", .truncated = true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        mock.on("GET", MANIFEST_PATH, c.response);
        ManifestBase base(mock.base());
        auto manifest = fetch_version_manifest();
        ASSERT_FALSE(manifest);
        // The top message depends on the status alone: 400 or more means a fetch failure, and the
        // other cases, which set no status, give the parse message even when the body is cut
        // short.
        EXPECT_EQ(manifest.error().message(),
                  c.response.status >= 400 ? "failed to fetch version manifest" : "invalid manifest json");
        ASSERT_NE(manifest.error().cause(), nullptr);
        if (!c.want.empty()) {
            std::string want = c.want;
            // 6 is the length of "{base}".
            if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, mock.base());
            EXPECT_EQ(format_error_report(manifest.error()), want);
        }
        if (c.response.truncated) {
            // A body cut short shows up as a read failure beneath the parse message, not as a JSON
            // syntax error.
            EXPECT_EQ(manifest.error().cause()->message(), "read body");
        }
    }
}

TEST(VersionJson, OptionalPartsAndRanges) {
    auto full = parse_version_json(
        R"({"id":"1.21.1","downloads":{"server":{"url":"s","sha1":"b","size":2},"client":{"url":"c","sha1":"a","size":1}},)"
        R"("assetIndex":{"id":"17","sha1":"d","size":3,"url":"i"},"javaVersion":{"component":"java-runtime-delta","majorVersion":21}})");
    ASSERT_TRUE(full) << full.error().message();
    ASSERT_EQ(full->downloads.size(), 2u);
    // downloads is ordered by key, so client comes first although server is written first.
    EXPECT_EQ(full->downloads.begin()->first, "client");
    EXPECT_EQ(full->downloads.at("server").size, 2u);
    ASSERT_TRUE(full->java_version);
    EXPECT_EQ(full->java_version->major_version, 21u);
    EXPECT_EQ(full->asset_index->url, "i");

    // Only id is required; downloads, javaVersion and assetIndex may all be absent.
    auto bare = parse_version_json(R"({"id":"rd-132211"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->downloads.empty());
    EXPECT_FALSE(bare->java_version);

    struct Case {
        const char* text;
        const char* want;
    };
    // 4294967296 does not fit majorVersion and -1 does not fit size; an assetIndex lacking its
    // other keys is rejected naming sha1. Each error names its key by dotted path.
    const Case failures[] = {
        {R"({"id":"v","javaVersion":{"component":"c","majorVersion":4294967296}})",
         "Failed to read JSON: javaVersion.majorVersion: integer 4294967296 out of range"},
        {R"({"id":"v","downloads":{"client":{"url":"c","sha1":"a","size":-1}}})",
         "Failed to read JSON: downloads.client.size: integer -1 out of range"},
        {R"({"id":"v","assetIndex":{"id":"17"}})", "Failed to read JSON: missing key \"assetIndex.sha1\""},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_version_json(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.want);
    }
}

TEST(VersionJson, FetchFailuresNameTheAddress) {
    HttpMock mock;
    mock.on("GET", "/v/bad.json", MockResponse{.body = "{}"});
    // No route is set for none.json, so the fetch fails with the method and the full address as
    // its message.
    auto missing = fetch_version_json(mock.base() + "/v/none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "GET " + mock.base() + "/v/none.json");
    auto bad = fetch_version_json(mock.base() + "/v/bad.json");
    ASSERT_FALSE(bad);
    // bad.json answers with {}, which fails only because id is missing.
    EXPECT_EQ(format_error_report(bad.error()),
              "invalid version json\n\nCaused by:\n    Failed to read JSON: missing key \"id\"");
}

TEST(Download, StreamsVerifiedBytesAndLeavesTheFileAloneOnFailure) {
    HttpMock mock;
    const std::string jar(200000, '\x5a');  // several pieces on the way
    const std::string jar_sha1 = platform::to_hex(platform::sha1(platform::as_bytes(jar)));
    mock.on("GET", "/jar", MockResponse{.body = jar, .content_type = "application/java-archive"});
    mock.on("GET", "/cut", MockResponse{.body = "partial", .truncated = true});
    test::TempDir dir;
    // The file starts as "old"; each failing case checks that it still reads exactly that
    // afterwards.
    const auto path = dir.write("client.jar", "old");

    struct Case {
        const char* name;
        std::string path;
        std::string sha1;
        std::string want_error;       // empty: success
        std::uint64_t size = 200000;  // the published size
    };
    const Case cases[] = {
        {"digest mismatch", "/jar", std::string(40, '0'),
         "sha1 mismatch: got " + jar_sha1 + ", expected " + std::string(40, '0')},
        {"body cut short", "/cut", jar_sha1, "read body"},
        {"missing", "/gone", jar_sha1, "GET " + mock.base() + "/gone"},
        {"larger than published", "/jar", jar_sha1, "read body", jar.size() - 1},
        {"verified", "/jar", jar_sha1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a new OutputFile on the same path.
        auto out = platform::OutputFile::open(path);
        ASSERT_TRUE(out) << out.error().message();
        std::vector<std::uint64_t> seen;
        // The callback receives running byte totals, all of which are recorded.
        auto received = download_verified(Download{mock.base() + c.path, c.sha1, c.size}, *out,
                                          [&seen](std::uint64_t n) { seen.push_back(n); });
        if (!c.want_error.empty()) {
            ASSERT_FALSE(received);
            EXPECT_EQ(received.error().message(), c.want_error);
            EXPECT_EQ(test::read_text(path), "old");
            continue;
        }
        ASSERT_TRUE(received) << format_error_report(received.error());
        EXPECT_EQ(*received, jar.size());
        EXPECT_EQ(test::read_text(path), jar);
        ASSERT_FALSE(seen.empty());
        // Totals never decrease, and the last equals the full 200000 bytes.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(seen.back(), jar.size());
    }
    // Only client.jar remains, so no download, failed or finished, leaves another file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(VerifySha1, CaseInsensitiveAndExplainsMismatch) {
    auto data = platform::as_bytes("abc");
    // The SHA-1 of "abc".
    const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
    EXPECT_TRUE(verify_sha1(data, digest));
    // Upper-case and mixed-case hex digits are both accepted.
    EXPECT_TRUE(verify_sha1(data, "A9993E364706816ABA3E25717850C26C9CD0D89D"));
    EXPECT_TRUE(verify_sha1(data, "a9993E364706816aba3e25717850c26c9cd0d89D"));
    struct Case {
        const char* name;
        std::string expected;
    };
    const Case mismatches[] = {
        {"other digest", "0000000000000000000000000000000000000000"},
        {"empty expected value", ""},
        {"one digit short", digest.substr(1)},
        {"trailing space", digest + " "},
    };
    for (const auto& c : mismatches) {
        SCOPED_TRACE(c.name);
        auto r = verify_sha1(data, c.expected);
        ASSERT_FALSE(r);
        // The expected value is echoed exactly as passed, empty or with its trailing space, so the
        // comparison trims nothing.
        EXPECT_EQ(r.error().message(), "sha1 mismatch: got " + digest + ", expected " + c.expected);
    }
}

}  // namespace
}  // namespace quill::assets
