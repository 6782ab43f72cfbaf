/*
 * Tests write_output and OutputFile on regular files, symlink chains, FIFOs, standard output and
 * paths that cannot be written. Regular files and link targets must end up holding the new text
 * with their mode kept, and count_files checks that no extra entries remain in the directory. A
 * FIFO must see nothing until commit. Writes to "-", "/dev/stdout" or the file behind standard
 * output go through the process's standard output. TempDir gives each test a scratch directory
 * read back with read_text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

// Counts direct entries of dir, not recursing, so a leftover sibling file left by a write would
// raise the count.
std::size_t count_files(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(OutputFile, RegularFileIsReplacedKeepingItsPermissions) {
    TempDir dir;
    auto out = dir.write("report.json", "old");
    ::chmod(out.c_str(), 0600);
    ASSERT_TRUE(write_output(out, "new"));
    EXPECT_EQ(read_text(out), "new");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file type bits from
    // st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(count_files(dir.path()), 1u);

    auto fresh = dir / "fresh.json";
    ASSERT_TRUE(write_output(fresh, "made"));
    EXPECT_EQ(read_text(fresh), "made");
}

TEST(OutputFile, SymlinkTargetIsReplacedAndTheLinkKept) {
    TempDir dir;
    fs::create_directory(dir / "real");
    auto target = dir.write("real/report.json", "old");
    fs::create_symlink("real/report.json", dir / "hop");  // relative to the link's directory
    // Builds a two-hop chain link -> hop -> real/report.json; both links must survive and only the
    // final file changes.
    fs::create_symlink(dir / "hop", dir / "link");
    ASSERT_TRUE(write_output(dir / "link", "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_symlink(dir / "hop"));
    EXPECT_EQ(read_text(target), "new");
    // Exactly one entry in real shows no extra file was left beside the target.
    EXPECT_EQ(count_files(dir / "real"), 1u);

    // A dangling link creates its target.
    fs::create_symlink("real/later.json", dir / "dangling");
    ASSERT_TRUE(write_output(dir / "dangling", "born"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(read_text(dir / "real/later.json"), "born");

    // A link pointing at itself cannot be resolved, so the failure carries the ELOOP strerror text
    // as its message.
    fs::create_symlink("loop", dir / "loop");
    auto looped = write_output(dir / "loop", "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message(), std::strerror(ELOOP));
}

TEST(OutputFile, FifoIsWrittenInPlaceOnlyOnCommit) {
    TempDir dir;
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer opens it, and reading ends only when the
    // writer closes. That is why the reader runs on its own thread.
    auto reader = std::async(std::launch::async, [&] { return read_text(fifo); });

    // An abandoned output never opens the FIFO: the reader still waits.
    {
        auto out = OutputFile::open(fifo);
        EXPECT_TRUE(out && out->write(as_bytes("half")));
    }
    // The reader still waiting after 100 ms shows the uncommitted output never opened the FIFO,
    // even after being destroyed.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    auto written = write_output(fifo, "whole report");
    // If the write failed, the reader would block forever; a brief nonblocking writer gives it end
    // of file so the future can finish.
    if (!written) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the reader finish
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(reader.get(), "whole report");
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(OutputFile, DashAndTheFileBehindStandardOutputWriteThroughIt) {
    TempDir dir;
    auto captured = dir / "stdout.txt";
    // Buffered stdio output is flushed first so it is not redirected into the captured file.
    std::fflush(stdout);
    // saved keeps the real standard output so it can be put back before any assertion runs.
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);

    auto dash = OutputFile::open("-");
    auto by_name = OutputFile::open("/dev/stdout");
    auto by_path = OutputFile::open(captured);
    // Checks are deferred until standard output is restored, because an ASSERT returning early
    // here would leave it redirected.
    const bool all_open = dash && by_name && by_path;
    Status written;
    if (all_open) {
        written = dash->write(as_bytes("one "));
        if (written) written = dash->commit();
        if (written) written = by_name->write(as_bytes("two "));
        if (written) written = by_name->commit();
        if (written) written = by_path->write(as_bytes("three"));
        if (written) written = by_path->commit();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    ASSERT_TRUE(all_open);
    EXPECT_TRUE(dash->is_standard_output());
    EXPECT_TRUE(by_name->is_standard_output());
    EXPECT_TRUE(by_path->is_standard_output());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_text(captured), "one two three");
    // A single entry shows that writing through the captured path created no new file beside it.
    EXPECT_EQ(count_files(dir.path()), 1u);
}

TEST(OutputFile, FailuresLeaveNothingBehind) {
    TempDir dir;
    // The missing parent directory fails with the plain strerror text for ENOENT.
    auto missing = write_output(dir / "no/such/dir/out.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    fs::create_directory(dir / "a_directory");
    auto onto_directory = write_output(dir / "a_directory", "x");
    ASSERT_FALSE(onto_directory);
    EXPECT_EQ(onto_directory.error().message(), "Is a directory");
    // The directory still holds only a_directory, and that stays empty, so the failed attempts
    // left nothing behind.
    EXPECT_EQ(count_files(dir.path()), 1u);
    EXPECT_EQ(count_files(dir / "a_directory"), 0u);
}

}  // namespace
}  // namespace quill::platform
