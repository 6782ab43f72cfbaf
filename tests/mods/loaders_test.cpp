/*
 * Exercises the mod loader version lookups against a local HTTP mock: version ordering, the
 * NeoForge prefix taken from a game version, the per-game loader matrix and the cross-game sweep.
 * Each network test first registers canned responses on an HttpMock. It then builds a LoaderBases,
 * which points both service settings at that mock through environment variables until it goes out
 * of scope. The mock's routes must be in place and the bases object alive before the loader
 * functions run. Failure cases compare the full rendered error report, with the mock's address put
 * in where the text says "{base}".
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "mods/loaders.hpp"
#include "support/http_mock.hpp"

namespace quill::mods {
namespace {

using test::HttpMock;
using test::MockResponse;

// Registered on the mock, and also appended to the base address in the expected message of the
// NeoForge 404 case.
constexpr const char* NEO_PATH = "/api/maven/versions/releases/net/neoforged/neoforge";

// Points both loader settings at one mock for the life of the object.
struct LoaderBases {
    // The Fabric setting gets a trailing slash and the NeoForge one does not. The expected URLs
    // below, "{base}/v2/versions/loader" and "{base}" followed by NEO_PATH, show the loaders
    // building requests from both settings in that form. The last argument of setenv overwrites
    // any value already set.
    explicit LoaderBases(const std::string& base) {
        ::setenv("QUILL_FABRIC_META_BASE", (base + "/").c_str(), 1);
        ::setenv("QUILL_NEOFORGE_MAVEN_BASE", base.c_str(), 1);
    }
    // Clearing both variables keeps one test's mock address from reaching the next test, where it
    // would name a mock that no longer exists.
    ~LoaderBases() {
        ::unsetenv("QUILL_FABRIC_META_BASE");
        ::unsetenv("QUILL_NEOFORGE_MAVEN_BASE");
    }
};

// Numeric pieces are compared first, so "0.16.10" beats "0.16.9" because 10 > 9, even though '1'
// sorts before '9' as a byte. Only when the numbers match does a byte-wise comparison of the whole
// text decide.
TEST(CompareVersions, NumbersFirstThenBytes) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    const Case cases[] = {
        {"0.16.10", "0.16.9", std::strong_ordering::greater},
        {"1.21.1+build.3", "1.21.1+build.2", std::strong_ordering::greater},
        {"21.1.1", "21.1.0-beta", std::strong_ordering::greater},
        {"21.1.0-beta", "21.1.0", std::strong_ordering::greater},  // same numbers, byte-wise tie-break
        {"1.21", "1.21.1", std::strong_ordering::less},            // a prefix is smaller
        {"21.0.167", "21.1.1", std::strong_ordering::less},
        {"1.0", "1.0", std::strong_ordering::equal},
        {"1..2", "1.2", std::strong_ordering::less},                    // same numbers; '.' sorts before '2'
        {"99999999999999999999.1", "1.0", std::strong_ordering::less},  // overflowing piece dropped: [1] < [1, 0]
        {"0.15.11", "0.16.0", std::strong_ordering::less},
        {"1.20.4-rc1", "1.20.4", std::strong_ordering::greater},  // "rc1" is not digits
    };
    for (const auto& c : cases) {
        // Labels any failure with the pair being compared, since the loop alone would report only
        // the expected ordering.
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.want);
    }
    std::vector<std::string> list = {"21.1.0", "21.1.10", "21.1.0-beta", "21.1.9", "21.0.167"};
    // Sorts descending by the same comparison. "21.1.10" leads because 10 > 9, and "21.1.0-beta"
    // lands just above "21.1.0" through the byte tie-break.
    sort_newest_first(list);
    EXPECT_EQ(list, (std::vector<std::string>{"21.1.10", "21.1.9", "21.1.0-beta", "21.1.0", "21.0.167"}));
}

// The prefix is everything after the first dot, followed by a dot: "1.21.1" gives "21.1." and
// "1.21" gives "21.". A name with no dot yields empty, and "1." yields only ".".
TEST(NeoforgePrefix, AfterFirstDot) {
    EXPECT_EQ(neoforge_prefix("1.21.1"), "21.1.");
    EXPECT_EQ(neoforge_prefix("1.21"), "21.");
    EXPECT_EQ(neoforge_prefix("24w33a"), "");
    EXPECT_EQ(neoforge_prefix("1."), ".");
}

// Only the first entry has the extra fields, so each loader entry needs nothing but "version". The
// list is also deliberately out of order, with 0.16.9 first.
const char* LOADERS = R"([{"separator":".","build":9,"maven":"m","version":"0.16.9","stable":true},)"
                      R"({"version":"0.16.10","stable":false},{"version":"0.15.11"}])";
// Includes a 20.4 build that no tested prefix matches. The list is unsorted so the result shows
// the sorting.
const char* NEO = R"({"isSnapshot":false,"versions":["20.4.237","21.0.167","21.1.1","21.1.10","21.1.0-beta"]})";

TEST(LoaderMatrix, SortsAndFiltersByPrefix) {
    HttpMock mock;
    mock.on("GET", "/v2/versions/loader", MockResponse{.body = LOADERS});
    mock.on(
        "GET", "/v2/versions/yarn/1.21.1",
        MockResponse{.body = R"([{"gameVersion":"1.21.1","version":"1.21.1+build.2"},{"version":"1.21.1+build.3"}])"});
    mock.on("GET", NEO_PATH, MockResponse{.body = NEO});
    LoaderBases bases(mock.base());

    // For "1.21.1" the prefix is "21.1.", which drops 20.4.237 and 21.0.167. All three lists come
    // back newest first, whatever order the services used.
    auto matrix = loader_matrix("1.21.1");
    // Putting the full report in the assertion message shows the whole cause chain if the call
    // fails.
    ASSERT_TRUE(matrix) << format_error_report(matrix.error());
    EXPECT_EQ(platform::json::pretty(to_json(*matrix)),
              "{\n"
              "  \"game\": \"1.21.1\",\n"
              "  \"fabric_loader\": [\n    \"0.16.10\",\n    \"0.16.9\",\n    \"0.15.11\"\n  ],\n"
              "  \"yarn\": [\n    \"1.21.1+build.3\",\n    \"1.21.1+build.2\"\n  ],\n"
              "  \"neoforge\": [\n    \"21.1.10\",\n    \"21.1.1\",\n    \"21.1.0-beta\"\n  ]\n"
              "}");

    // Any game text is accepted; a failing yarn list is empty; "1.21" takes 21.0.x too.
    auto wide = loader_matrix("1.21");
    // No yarn route is registered for "1.21", so that request is the failure the comment above
    // refers to. The prefix "21." matches 21.0.167 as well as the 21.1 builds.
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->yarn.empty());
    EXPECT_EQ(wide->neoforge, (std::vector<std::string>{"21.1.10", "21.1.1", "21.1.0-beta", "21.0.167"}));
}

// Unlike yarn, a failing or malformed Fabric loader list or NeoForge list makes the whole matrix
// an error. An HTTP failure reports the list's name, with the status and full URL as the cause. A
// parse failure reports only the JSON reader's message, including the path of the bad element,
// such as "[0].version" or "versions[1]".
TEST(LoaderMatrix, FabricAndNeoforgeFailuresEndIt) {
    struct Case {
        const char* name;
        MockResponse loaders;
        MockResponse neo;
        std::string want;
    };
    const Case cases[] = {
        {"loader list down",
         {.status = 500},
         {.body = NEO},
         "fabric loader list\n\nCaused by:\n    HTTP status 500 from {base}/v2/versions/loader"},
        {"loader list not an array",
         {.body = R"({"version":"1"})"},
         {.body = NEO},
         "Failed to read JSON: document: expected an array, found an object"},
        {"loader entry without version",
         {.body = R"([{"stable":true}])"},
         {.body = NEO},
         "Failed to read JSON: missing key \"[0].version\""},
        {"neoforge down",
         {.body = LOADERS},
         {.status = 404},
         "neoforge version list\n\nCaused by:\n    HTTP status 404 from {base}" + std::string(NEO_PATH)},
        {"neoforge version not text",
         {.body = LOADERS},
         {.body = R"({"versions":["21.1.1",2]})"},
         "Failed to read JSON: versions[1]: expected a string, found an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMock mock;
        mock.on("GET", "/v2/versions/loader", c.loaders);
        mock.on("GET", NEO_PATH, c.neo);
        LoaderBases bases(mock.base());
        auto matrix = loader_matrix("1.21.1");
        ASSERT_FALSE(matrix);
        std::string want = c.want;
        // "{base}" is six characters long. Only its first occurrence is replaced, because the
        // mock's address is known only at run time.
        if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, mock.base());
        EXPECT_EQ(format_error_report(matrix.error()), want);
    }
}

// Items are interleaved by rank. Each round takes the next entry of every track for every game, in
// game order, and a track that has run out just contributes nothing. In round two, 1.21.1's
// neoforge track is spent after 21.1.5, and 1.21 has no yarn at all. Round three holds only y1.
// Fabric gives 0.16.9 before 0.16.10, exactly as the service listed them.
TEST(Sweep, LayersAcrossGamesAndSkipsFailingTracks) {
    HttpMock mock;
    mock.on("GET", "/v2/versions/loader", MockResponse{.body = R"([{"version":"0.16.9"},{"version":"0.16.10"}])"});
    mock.on("GET", "/v2/versions/yarn/1.21.1",
            MockResponse{.body = R"([{"version":"y3"},{"version":"y2"},{"version":"y1"}])"});
    mock.on("GET", "/v2/versions/yarn/1.21", MockResponse{.status = 502});
    // "21.0.1" matches only 1.21's prefix "21.", while "21.1.5" matches both games. That is why
    // 1.21 has two neoforge items and 1.21.1 has one.
    mock.on("GET", NEO_PATH, MockResponse{.body = R"({"versions":["21.0.1","21.1.5"]})"});
    LoaderBases bases(mock.base());

    const std::vector<std::string> games = {"1.21.1", "1.21"};
    std::vector<std::string> got;
    for (const auto& item : sweep(games)) got.push_back(item.game + " " + item.loader + " " + item.version);
    // Lists keep the services' order; a yarn failure only empties that game's yarn track.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "1.21.1 fabric 0.16.9",
                       "1.21.1 yarn y3",
                       "1.21.1 neoforge 21.1.5",
                       "1.21 fabric 0.16.9",
                       "1.21 neoforge 21.0.1",
                       "1.21.1 fabric 0.16.10",
                       "1.21.1 yarn y2",
                       "1.21 fabric 0.16.10",
                       "1.21 neoforge 21.1.5",
                       "1.21.1 yarn y1",
                   }));
    // An empty game list yields no items.
    EXPECT_TRUE(sweep({}).empty());
    // Each SweepItem renders as an object with game, loader and version keys, in that order.
    EXPECT_EQ(platform::json::pretty(to_json(std::vector<SweepItem>{{"1.21", "yarn", "y"}})),
              "[\n  {\n    \"game\": \"1.21\",\n    \"loader\": \"yarn\",\n    \"version\": \"y\"\n  }\n]");
}

}  // namespace
}  // namespace quill::mods
