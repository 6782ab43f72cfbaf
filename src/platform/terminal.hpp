#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quill::platform {

// Writes `prompt` on standard error and reads one line from standard input, without echo when
// standard input is a terminal (the echo comes back even if a signal ends the program while
// the line is typed). The line break is not part of the result; end of input ends the line.
Result<std::string> prompt_secret(std::string_view prompt);

// "12.5 MiB / 25.0 MiB (50%) 3.1 MiB/s": bytes received, the published size with the percentage
// (left out when the size is unknown, i.e. 0) and the mean rate since the start.
std::string progress_text(std::uint64_t received, std::uint64_t total, std::chrono::nanoseconds elapsed);

// One progress line redrawn in place on a terminal, at most ten times a second. When the stream
// is not a terminal it writes nothing at all, so logs and pipes see only the ordinary lines.
class ProgressLine {
public:
    ProgressLine(std::FILE* stream, std::uint64_t total);
    ~ProgressLine();  // clears the line
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(std::uint64_t received);
    // With a new total and a text in front (and then the time left at the mean rate).
    void update(std::uint64_t received, std::uint64_t total, std::string_view prefix);
    // Clears the line so that the next output starts on a clean line.
    void finish();

private:
    void draw(std::uint64_t received, std::chrono::steady_clock::time_point now, std::string_view prefix = {});

    std::FILE* stream_;
    std::uint64_t total_;
    bool active_;
    bool drawn_ = false;
    std::size_t width_ = 0;  // of the text last drawn
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace quill::platform
