/*
 * Runs the Downloader end to end against a GameMirror HTTP server on loopback. serve() publishes a
 * body on the mirror and builds a DownloadJob whose URL names HOST. run() loads the FileRecord
 * from the temporary install root, runs a Downloader whose mirror setting rewrites HOST to the
 * mirror's base, and saves the record, so a second run() in the same test sees what the first one
 * recorded. Tests inject faults per path, then check the files read back from disk, the report's
 * counts and failures, and the mirror's request log, which they clear between runs. The last test
 * checks mirror-setting parsing on its own.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/download.hpp"
#include "install/file_record.hpp"
#include "support/game_fixture.hpp"
#include "support/game_mirror.hpp"
#include "support/temp_dir.hpp"

namespace quill::install {
namespace {

namespace fs = std::filesystem;
using test::Fault;

// Files named by a host that does not exist: the mirror setting is what sends them to loopback.
constexpr const char* HOST = "https://files.example.invalid";

// Deterministic bytes: byte i is seed plus i*7 % 251. Because 7 and 251 are coprime, the offsets
// cycle with period 251 (i=36 gives 252 % 251 = 1), so a misplaced resume offset shows up as a
// mismatch. Different seeds make same-sized files differ.
std::string body_of(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return out;
}

// One mirror and one temporary root live for the whole test, so files, .part files and the record
// left by one run() are still there for the next.
class DownloadTest : public ::testing::Test {
protected:
    // Serves `bytes` at /files/NAME and returns a job for it.
    DownloadJob serve(const std::string& name, const std::string& bytes) {
        mirror.put("/files/" + name, bytes);
        // The check is the SHA-1 and size of exactly the served bytes, so a test that later edits
        // job.check or the served body makes verification fail. The local path always sits under
        // data/, unpacked is empty and executable is false.
        return DownloadJob{std::string(HOST) + "/files/" + name, "data/" + name,
                           FileCheck{test::sha1_hex(bytes), bytes.size()}, std::nullopt, false};
    }

    // A retry_base of 20 ms keeps retried cases short. The record is loaded fresh and saved after
    // every run, which is the only way a later run learns what an earlier one fetched.
    DownloadReport run(std::vector<DownloadJob> jobs, bool verify = false) {
        FileRecord record = FileRecord::load(dir.path());
        Downloader downloader(dir.path(), record,
                              EngineOptions{.jobs = 4,
                                            .verify = verify,
                                            .mirrors = {Mirror{HOST, mirror.base()}},
                                            .retry_base = std::chrono::milliseconds(20)});
        DownloadReport report = downloader.run(std::move(jobs));
        // EXPECT rather than ASSERT, so the report is still returned when saving fails.
        EXPECT_TRUE(record.save());
        return report;
    }

    // Reads a downloaded file relative to data/, matching the paths serve() gives its jobs.
    std::string file(const std::string& name) { return test::read_text(dir / ("data/" + name)); }

    test::GameMirror mirror;
    test::TempDir dir;
};

TEST_F(DownloadTest, FetchesEveryFileOnceAndTrustsItsRecordAfterwards) {
    std::vector<DownloadJob> jobs;
    // Sizes are 1000 + 997*i, so all 40 differ and f39.bin (1000 + 38883 = 39883 bytes) is the
    // largest.
    for (int i = 0; i < 40; ++i) jobs.push_back(serve(fmt::format("f{}.bin", i), body_of(1000 + 997 * i, 'a')));
    jobs.push_back(serve("sub/dir/nested.bin", body_of(10, 'z')));
    auto report = run(jobs);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 41u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(file(fmt::format("f{}.bin", i)), body_of(1000 + 997 * i, 'a'));
    EXPECT_EQ(file("sub/dir/nested.bin"), body_of(10, 'z'));
    // Largest first: the first request is for the largest file.
    ASSERT_FALSE(mirror.requests().empty());
    // With jobs ordered largest first, the first request logged must be for f39.bin even though it
    // was queued last.
    EXPECT_EQ(mirror.requests().front().path, "/files/f39.bin");

    mirror.clear_requests();
    // Same jobs, saved record: all 41 files are reused and the mirror sees no request at all.
    auto again = run(jobs);
    EXPECT_EQ(again.reused, 41u);
    EXPECT_EQ(again.downloaded, 0u);
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(DownloadTest, ACutBodyResumesWithARange) {
    const std::string bytes = body_of(200'000, 'c');
    auto job = serve("cut.bin", bytes);
    mirror.fault("/files/cut.bin", Fault::cut_once());
    // cut_once drops the connection partway through the first response body.
    auto report = run({job});
    ASSERT_TRUE(report.failures.empty()) << report.failures[0].reason.chain();
    EXPECT_EQ(file("cut.bin"), bytes);
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    // The resume asks from byte 100000, the half of the 200000-byte body that arrived before the
    // cut.
    EXPECT_EQ(requests[1].range, "bytes=100000-");
    // Once the file is complete, its .part file is gone.
    EXPECT_FALSE(fs::exists(dir / "data/cut.bin.part"));
}

TEST_F(DownloadTest, APartLeftByAnInterruptedRunIsResumedOrRestarted) {
    const std::string bytes = body_of(50'000, 'r');
    auto job = serve("left.bin", bytes);
    // A .part of 12345 bytes left by an earlier run must make the first request ask from byte
    // 12345.
    dir.write("data/left.bin.part", bytes.substr(0, 12'345));
    ASSERT_TRUE(run({job}).failures.empty());
    EXPECT_EQ(file("left.bin"), bytes);
    EXPECT_EQ(mirror.requests().at(0).range, "bytes=12345-");

    // A server that ignores the Range sends the whole file, which then starts over.
    fs::remove(dir / "data/left.bin");
    dir.write("data/left.bin.part", bytes.substr(0, 777));
    mirror.fault("/files/left.bin", Fault::ignore_range());
    mirror.clear_requests();
    ASSERT_TRUE(run({job}).failures.empty());
    EXPECT_EQ(file("left.bin"), bytes);
    // With ignore_range the mirror answers the ranged request with 200 and the whole body. The
    // downloader keeps that body from the start, so one request is enough.
    EXPECT_EQ(mirror.count("/files/left.bin"), 1u);

    // A part that is not a prefix of the file fails its digest, and is fetched once more whole.
    fs::remove(dir / "data/left.bin");
    mirror.clear_faults("/files/left.bin");
    // 100 bytes of 'X' are not a prefix of the real body. Resuming after them produces a file that
    // fails its digest, so a second request without a Range header follows.
    dir.write("data/left.bin.part", std::string(100, 'X'));
    mirror.clear_requests();
    ASSERT_TRUE(run({job}).failures.empty());
    EXPECT_EQ(file("left.bin"), bytes);
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "");
}

TEST_F(DownloadTest, TransientStatusesAreRetriedAndTheOthersFailAtOnce) {
    // requests is how many hits the mirror must log for that path. error is a fragment searched
    // for in the failure's reason chain. 503-always stops at 4 requests, and 404, 403 and an
    // overlong Retry-After stop after 1.
    struct Case {
        const char* name;
        Fault fault;
        bool ok;
        std::size_t requests;
        const char* error;
    } cases[] = {
        {"503-twice", Fault::status_first_n(503, 2), true, 3, ""},
        {"408-once", Fault::status_first_n(408, 1), true, 2, ""},
        {"503-always", Fault::status_first_n(503, 100), false, 4, "HTTP status 503"},
        {"404", Fault::missing(), false, 1, "HTTP status 404"},
        {"403", Fault::status_first_n(403, 100), false, 1, "HTTP status 403"},
        {"429-too-long", Fault::status_first_n(429, 1, {{"Retry-After", "3600"}}), false, 1, "asked to wait 3600 s"},
        {"wrong-once", Fault::wrong_bytes_once(), true, 2, ""},
        {"wrong-always", Fault::wrong_bytes_always(), false, 2, "SHA-1 mismatch"},
    };
    std::vector<DownloadJob> jobs;
    for (const auto& c : cases) {
        // Each body is seeded by the first letter of its case name.
        jobs.push_back(serve(c.name, body_of(3000, c.name[0])));
        mirror.fault(std::string("/files/") + c.name, c.fault);
    }
    // A file with no fault checks that failures elsewhere do not stop the others.
    jobs.push_back(serve("fine", body_of(10, 'f')));
    auto report = run(jobs);
    // Every failure is listed, and the files that could be had are in place.
    EXPECT_EQ(file("fine"), body_of(10, 'f'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mirror.count(std::string("/files/") + c.name), c.requests);
        auto failure = std::find_if(report.failures.begin(), report.failures.end(),
                                    [&](const DownloadFailure& f) { return f.path == std::string("data/") + c.name; });
        if (c.ok) {
            EXPECT_EQ(failure, report.failures.end());
            EXPECT_EQ(file(c.name), body_of(3000, c.name[0]));
        } else {
            ASSERT_NE(failure, report.failures.end());
            EXPECT_NE(failure->reason.chain().find(c.error), std::string::npos) << failure->reason.chain();
            // The failure names the URL after mirror rewriting, not the HOST URL in the job.
            EXPECT_EQ(failure->url, mirror.base() + "/files/" + c.name);
            // A failed file leaves nothing at its final path.
            EXPECT_FALSE(fs::exists(dir / (std::string("data/") + c.name)));
        }
    }
}

TEST_F(DownloadTest, TooManyRequestsWaitsAsTheServerAsks) {
    auto job = serve("busy", body_of(100, 'b'));
    mirror.fault("/files/busy", Fault::status_first_n(429, 1, {{"Retry-After", "1"}}));
    ASSERT_TRUE(run({job}).failures.empty());
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Retry-After: 1 must delay the second request by about a second. 900 ms allows for timer
    // granularity.
    EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(900));
}

TEST_F(DownloadTest, ABodyLargerThanDeclaredStops) {
    auto job = serve("grows", body_of(5000, 'g'));
    // The check says 1000 bytes while 5000 are served, so the transfer must stop once it passes
    // the declared size.
    job.check.size = 1000;
    auto report = run({job});
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_NE(report.failures[0].reason.chain().find("larger than 1000 bytes"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "data/grows"));
    // Neither the final file nor its .part is left behind.
    EXPECT_FALSE(fs::exists(dir / "data/grows.part"));
}

TEST_F(DownloadTest, ALinkOnTheWayIsRefusedAndNothingIsWrittenThroughIt) {
    test::TempDir outside;
    fs::create_directories(dir / "data");
    // data/sub is a link to a directory outside the install root, so the job's path passes through
    // it.
    fs::create_directory_symlink(outside.path(), dir / "data/sub");
    auto job = serve("sub/evil.bin", body_of(10, 'e'));
    auto report = run({job});
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_NE(report.failures[0].reason.chain().find("refusing the symbolic link"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // The link is refused before any request is made, and nothing appears in the outside
    // directory.
    EXPECT_EQ(mirror.count("/files/sub/evil.bin"), 0u);
}

TEST_F(DownloadTest, ARecordedFileIsTrustedUntilVerifyHashesIt) {
    const std::string bytes = body_of(4000, 'v');
    auto job = serve("kept.bin", bytes);
    ASSERT_TRUE(run({job}).failures.empty());
    // Same size and modification time, other bytes: only hashing can tell.
    const fs::path at = dir / "data/kept.bin";
    // The original access and modification times are restored after the rewrite, so size and mtime
    // match what the record holds.
    struct stat before {};
    ASSERT_EQ(::stat(at.c_str(), &before), 0);
    dir.write("data/kept.bin", std::string(4000, 'Q'));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0);
    // A recorded file whose size and time still match is reused without hashing, so the wrong
    // bytes survive.
    EXPECT_EQ(run({job}).reused, 1u);
    EXPECT_EQ(file("kept.bin"), std::string(4000, 'Q'));

    // With verify the file is hashed, the mismatch is found and the file is fetched again.
    auto verified = run({job}, true);
    EXPECT_EQ(verified.downloaded, 1u);
    EXPECT_EQ(file("kept.bin"), bytes);
    // A file with the right bytes but no record is hashed once, then recorded.
    fs::remove(dir / ".quill-verified");
    mirror.clear_requests();
    EXPECT_EQ(run({job}).reused, 1u);
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(DownloadTest, AnLzmaDownloadIsUnpackedAndCheckedAgainstTheRawDigest) {
    const std::string raw = body_of(70'000, 'l');
    const std::string packed = test::lzma_alone_compress(raw);
    auto job = serve("java.lzma", packed);
    // The download is the packed body, but the local file is the unpacked one at a path of its
    // own, checked against job.unpacked.
    job.path = "runtime/bin/java";
    job.unpacked = FileCheck{test::sha1_hex(raw), raw.size()};
    job.executable = true;
    ASSERT_TRUE(run({job}).failures.empty());
    EXPECT_EQ(test::read_text(dir / "runtime/bin/java"), raw);
    EXPECT_TRUE((fs::status(dir / "runtime/bin/java").permissions() & fs::perms::owner_exec) != fs::perms::none);
    // No packed .part is left beside the unpacked file.
    EXPECT_FALSE(fs::exists(dir / "runtime/bin/java.lzma.part"));

    // Unpacked bytes that do not match are an error, and nothing is left in place.
    fs::remove(dir / "runtime/bin/java");
    // Changing the expected unpacked digest makes the unpacked check fail even though the packed
    // bytes still match.
    job.unpacked->sha1 = std::string(40, '0');
    auto report = run({job});
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_NE(report.failures[0].reason.chain().find("unpacked SHA-1 mismatch"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "runtime/bin/java"));
}

TEST(Mirrors, RewriteByFirstMatchingPrefixAndRefuseBadSettings) {
    // The setting is a comma-separated list of prefix=replacement pairs, each a URL.
    auto mirrors = parse_mirrors("https://a.example=http://127.0.0.1:1/a,https://b.example/x=http://127.0.0.1:1/b");
    ASSERT_TRUE(mirrors);
    EXPECT_EQ(apply_mirrors("https://a.example/f/g.jar", *mirrors), "http://127.0.0.1:1/a/f/g.jar");
    EXPECT_EQ(apply_mirrors("https://b.example/x/y", *mirrors), "http://127.0.0.1:1/b/y");
    // A URL that matches no prefix is returned unchanged.
    EXPECT_EQ(apply_mirrors("https://c.example/z", *mirrors), "https://c.example/z");
    // Refused settings: a pair with no '=', a prefix that is not a URL, an ftp prefix, and a file:
    // replacement.
    for (const char* bad : {"https://a.example", "a=b", "ftp://x=http://y", "https://a=file:///etc"}) {
        EXPECT_FALSE(parse_mirrors(bad)) << bad;
    }
    // An empty setting parses to an empty list rather than failing.
    EXPECT_TRUE(parse_mirrors("")->empty());
}

}  // namespace
}  // namespace quill::install
