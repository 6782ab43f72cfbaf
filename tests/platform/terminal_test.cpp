/*
 * Tests the download progress display: progress_text formats received bytes in binary units, with
 * the share of the published size when one is known and a rate, and ProgressLine redraws that text
 * in place on one line. A pseudo-terminal lets the test read back every byte drawn, while a
 * temporary file shows the line writes nothing to a non-terminal. Leaving each scope block
 * destroys the ProgressLine, which wipes its line.
 */
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/terminal.hpp"

namespace quill::platform {
namespace {

using std::chrono::seconds;

TEST(ProgressText, BytesPercentOfThePublishedSizeAndRate) {
    struct Case {
        std::uint64_t received, total;
        seconds elapsed;
        const char* want;
    };
    // Rate is received over elapsed: 13107200 bytes in 3 s is about 4.17 MiB/s, shown as 4.2; a
    // total of 0 means no published size, so the slash part and the percentage are left out.
    const Case cases[] = {
        {0, 0, seconds(0), "0 B"},
        {512, 1024, seconds(1), "512 B / 1.0 KiB (50%) 512 B/s"},
        {13107200, 26214400, seconds(3), "12.5 MiB / 25.0 MiB (50%) 4.2 MiB/s"},
        {26214400, 26214400, seconds(10), "25.0 MiB / 25.0 MiB (100%) 2.5 MiB/s"},
        {3 * 1024 * 1024, 0, seconds(1), "3.0 MiB 3.0 MiB/s"},  // no published size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(progress_text(c.received, c.total, c.elapsed), c.want);
    }
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ProgressLine, RedrawsInPlaceOnATerminalAtMostTenTimesASecond) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::FILE* terminal = ::fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);
    const auto start = std::chrono::steady_clock::now();
    {
        ProgressLine line(terminal, 1000);
        for (std::uint64_t n = 1; n <= 1000; ++n) line.update(n);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::fclose(terminal);
    const std::string screen = drain(master);
    ::close(master);

    // The first update draws at once, and 1 of 1000 shows as 0%, so the percentage is not rounded
    // up.
    ASSERT_TRUE(screen.starts_with("\r1 B / 1000 B (0%)")) << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos);  // spaces wipe the line, not terminal controls
    // At the end the line is wiped: back to its start, spaces, back again.
    const std::size_t wipe = screen.rfind('\r', screen.size() - 2);
    ASSERT_NE(wipe, std::string::npos);
    ASSERT_GT(wipe, 0u);
    const std::string tail = screen.substr(wipe);
    EXPECT_GT(tail.size(), 2u);
    EXPECT_EQ(tail.find_first_not_of(' ', 1), tail.size() - 1) << tail;
    EXPECT_EQ(tail.back(), '\r');
    // Every draw and both ends of the final wipe begin with a carriage return; the wipe's two are
    // taken off, and the rest may not exceed one draw per started 100 ms of the loop.
    const auto draws = static_cast<std::size_t>(std::count(screen.begin(), screen.end(), '\r')) - 2;
    EXPECT_LE(draws, 1 + static_cast<std::size_t>(took / std::chrono::milliseconds(100)));
}

TEST(ProgressLine, WritesNothingWhenNotATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        ProgressLine line(file, 10);
        line.update(5);
        line.update(10);
    }
    // Not even the closing wipe may reach a file.
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

}  // namespace
}  // namespace quill::platform
