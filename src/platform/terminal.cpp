#include "platform/terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace quill::platform {

namespace {

// Echo is switched off while a secret is typed at a terminal; these let a signal handler put
// the terminal back before the signal ends the process.
termios saved_terminal;
volatile std::sig_atomic_t echo_off = 0;
constexpr int RESTORE_ON[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction previous_actions[std::size(RESTORE_ON)];

extern "C" void restore_terminal_and_reraise(int signal_number) {
    if (echo_off != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

class EchoOff {
public:
    EchoOff() {
        if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        struct sigaction action {};
        action.sa_handler = restore_terminal_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(RESTORE_ON); ++i) {
            ::sigaction(RESTORE_ON[i], &action, &previous_actions[i]);
        }
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
        echo_off = 1;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
            echo_off = 0;
            restore_handlers();
            return;
        }
        active_ = true;
    }
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        echo_off = 0;
        restore_handlers();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static void restore_handlers() {
        for (std::size_t i = 0; i < std::size(RESTORE_ON); ++i) {
            ::sigaction(RESTORE_ON[i], &previous_actions[i], nullptr);
        }
    }
    bool active_ = false;
};

std::string byte_text(double bytes) {
    constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return fmt::format("{} B", static_cast<std::uint64_t>(bytes));
    std::size_t unit = 0;
    bytes /= 1024;
    while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

}  // namespace

Result<std::string> prompt_secret(std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    EchoOff echo_off_while_typing;
    std::string line;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0 || c == '\n') break;
        line += c;
    }
    return line;
}

std::string progress_text(std::uint64_t received, std::uint64_t total, std::chrono::nanoseconds elapsed) {
    std::string out = byte_text(static_cast<double>(received));
    if (total > 0) {
        const auto percent =
            static_cast<std::uint64_t>(static_cast<double>(received) * 100.0 / static_cast<double>(total));
        out += fmt::format(" / {} ({}%)", byte_text(static_cast<double>(total)), percent);
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds > 0) out += fmt::format(" {}/s", byte_text(static_cast<double>(received) / seconds));
    return out;
}

ProgressLine::ProgressLine(std::FILE* stream, std::uint64_t total)
    : stream_(stream), total_(total), active_(::isatty(::fileno(stream)) != 0),
      start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(std::uint64_t received) { update(received, total_, {}); }

void ProgressLine::update(std::uint64_t received, std::uint64_t total, std::string_view prefix) {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_draw_ < REDRAW_INTERVAL) return;
    total_ = total;
    draw(received, now, prefix);
}

void ProgressLine::draw(std::uint64_t received, std::chrono::steady_clock::time_point now, std::string_view prefix) {
    // Spaces, not a terminal control, wipe what a longer previous line left behind.
    std::string text(prefix);
    text += progress_text(received, total_, now - start_);
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (!prefix.empty() && total_ > received && received > 0 && seconds > 0) {
        const double left = static_cast<double>(total_ - received) / (static_cast<double>(received) / seconds);
        text += fmt::format(", {:.0f} s left", left);
    }
    std::string line(1, '\r');
    line += text;
    if (text.size() < width_) line.append(width_ - text.size(), ' ');
    width_ = text.size();
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
    drawn_ = true;
    last_draw_ = now;
}

void ProgressLine::finish() {
    if (!drawn_) return;
    std::string blank(width_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), stream_);
    std::fflush(stream_);
    drawn_ = false;
    width_ = 0;
}

}  // namespace quill::platform
