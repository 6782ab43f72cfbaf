// The render window, end to end: quill runs on a private Xvfb display; the test finds its
// window, reads pixels back from the X server, resizes, hides and shows it, and closes it the
// way a window manager does (WM_DELETE_WINDOW). Skipped when Xvfb or the WebGPU library is
// missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/virtual_display.hpp"
#include "support/demo_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quill::fixtures::VirtualDisplay;

// An 8-bit colour, filled both from X pixel reads and from PNG bytes, so the two sources can be
// compared with near.
struct Rgb {
    int r, g, b;
};

// Clear colour (0.1, 0.1, 0.12) in 8 bits.
constexpr Rgb CLEAR{26, 26, 31};

// Each channel may differ by up to 3, so small rounding on the GPU or PNG path still matches; for
// example (28, 24, 33) counts as the clear colour (26, 26, 31).
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3; }

// Orders by red, then green, then blue, which std::set<Rgb> needs for the shade and colour counts
// below.
bool operator<(Rgb a, Rgb b) { return std::tie(a.r, a.g, a.b) < std::tie(b.r, b.g, b.b); }

// Formats a colour for failure messages, as in "(26, 26, 31)".
std::string describe(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The program's path on PATH, or nothing.
std::optional<std::string> find_on_path(const std::string& program) {
    // With no PATH set nothing is found, and callers fall back to the bare name or skip.
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string dirs = path;
    std::size_t start = 0;
    // Walks the colon-separated entries; the <= test and clamping end to the size let the last
    // entry, which has no colon after it, be tried too. For "/usr/bin:/bin" the candidates are
    // "/usr/bin/identify" (start 0, end 8) and "/bin/identify" (start 9, end 13), and start 14
    // ends the loop.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        // The first entry holding an executable file of that name wins, so earlier PATH entries
        // take precedence.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

bool on_path(const std::string& program) { return find_on_path(program).has_value(); }

// Polls the condition every 100 ms until the limit passes, and returns whether it became true.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One last check after the deadline, so a condition that turns true during the final sleep is
    // still reported as met.
    return condition();
}

// A child process that is killed if the test ends before it does.
class Child {
public:
    // Standard output is discarded; standard error too when quiet.
    Child(std::vector<std::string> argv, std::vector<std::string> env_overrides, bool quiet = false) {
        // In the parent pid_ holds the child's id, or -1 if fork failed, which running then
        // reports as not running.
        pid_ = ::fork();
        if (pid_ == 0) {
            // putenv keeps pointers into these strings; they live in the child's copy of the
            // vector until execvp replaces the process.
            for (const auto& kv : env_overrides) ::putenv(const_cast<char*>(kv.c_str()));
            // Standard output always goes to /dev/null; standard error is kept unless quiet, so
            // the program's messages reach the test log.
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            if (quiet) ::dup2(null_fd, STDERR_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            // execvp needs a null-terminated list; if it returns, the child ends at once with
            // _exit(127) and runs none of the test framework's exit handlers in this forked copy.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills a child that is still alive when the Child is destroyed, then reaps it for up to 5
    // seconds, so no process outlives the test.
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait_exit(5s);
        }
    }
    bool running() {
        // Once reaped, the status is cached: a pid can be waited for only once, so later calls
        // answer from the cache.
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A normal exit keeps its code; death by a signal maps to 128 plus the signal number,
            // so SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // The exit status, or nothing if still running after the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        // Returns the cached status, or nothing when the child is still running after the limit.
        eventually([&] { return !running(); }, limit);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Xlib's default handler ends the process on an X error; this one ignores every error, so a
// request on a window that has gone just fails.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A plain X client standing in for the user and the window manager.
class XClient {
public:
    explicit XClient(const std::string& display) {
        // Installed before connecting, so errors from any later request on this connection are
        // ignored.
        XSetErrorHandler(ignore_x_error);
        display_ = XOpenDisplay(display.c_str());
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    ~XClient() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    // False when XOpenDisplay could not connect; the fixture asserts on it before any other call.
    bool ok() const { return display_ != nullptr; }

    // Looks only at the direct children of the root window and compares each one's WM_NAME with
    // the title; the first match wins.
    std::optional<Window> find_window(const std::string& title) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<Window> found;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(display_, children[i], &name) && name != nullptr) {
                    if (title == name) found = children[i];
                    // Both the fetched name and the list of children are allocated by Xlib and
                    // freed with XFree.
                    XFree(name);
                }
            }
            if (children != nullptr) XFree(children);
        }
        return found;
    }

    std::pair<int, int> size(Window w) {
        XWindowAttributes attributes{};
        // A failed query gives 0 x 0, which never equals an expected size, so size checks fail
        // instead of reading garbage.
        if (!XGetWindowAttributes(display_, w, &attributes)) return {0, 0};
        return {attributes.width, attributes.height};
    }

    std::optional<Rgb> pixel(Window w, int x, int y) {
        // Reads a single 1 x 1 image at (x, y); a null result, when the server refuses the read,
        // gives nothing.
        XImage* image = XGetImage(display_, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return std::nullopt;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // Takes red, green and blue from bits 16, 8 and 0 of the pixel value.
        return Rgb{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
    }

    // XSync waits until the server has handled the request, so a query right after it sees the
    // result; unmap and map below do the same.
    void resize(Window w, unsigned width, unsigned height) {
        XResizeWindow(display_, w, width, height);
        XSync(display_, False);
    }
    void unmap(Window w) {
        XUnmapWindow(display_, w);
        XSync(display_, False);
    }
    void map(Window w) {
        XMapWindow(display_, w);
        XSync(display_, False);
    }

    // What a window manager sends when the user clicks the close button.
    void request_close(Window w) {
        // Builds a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW as its first datum, the
        // form a close button sends.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With no event mask, the event goes to the client that created the window, that is, to
        // the program under test.
        XSendEvent(display_, w, False, NoEventMask, &event);
        XSync(display_, False);
    }

private:
    // Null when the connection failed; owned by this object and closed in its destructor.
    Display* display_ = nullptr;
};

// A PNG's pixels as ImageMagick reads them (an independent decoder), rows top to bottom.
struct Picture {
    // Width and height as identify reports them; pixels holds width * height entries, one row
    // after another.
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;
    // (x, y) lies at y * width + x, so (2, 1) in a 1280-wide picture is entry 1282.
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

std::optional<Picture> read_png(const std::filesystem::path& path) {
    // identify prints "%w %h"; a failed run or output that does not parse as two numbers gives
    // nothing.
    const auto size =
        quill::test::run_program(find_on_path("identify").value_or("identify"), {"-format", "%w %h", path.string()});
    Picture picture;
    if (size.status != 0 || std::sscanf(size.out.c_str(), "%d %d", &picture.width, &picture.height) != 2) {
        return std::nullopt;
    }
    // convert writes raw 8-bit RGB to standard output; any length other than width * height * 3 is
    // refused, so 1280 x 720 must give 2,764,800 bytes.
    const auto raw =
        quill::test::run_program(find_on_path("convert").value_or("convert"), {path.string(), "-depth", "8", "rgb:-"});
    if (raw.status != 0 || raw.out.size() != static_cast<std::size_t>(picture.width) * picture.height * 3) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < raw.out.size(); i += 3) {
        // The casts to unsigned char keep bytes above 127 positive where char is signed.
        picture.pixels.push_back({static_cast<unsigned char>(raw.out[i]), static_cast<unsigned char>(raw.out[i + 1]),
                                  static_cast<unsigned char>(raw.out[i + 2])});
    }
    return picture;
}

// Distinct colours in the middle third of the picture, each channel rounded to 4 bits.
std::size_t middle_colours(const Picture& p) {
    // Shifting each channel right by 4 puts it in one of 16 levels, so near-equal shades count
    // once; the clear colour (26, 26, 31) becomes (1, 1, 1).
    std::set<Rgb> seen;
    // For 1280 x 720 this scans x from 426 to 852 and y from 240 to 479.
    for (int y = p.height / 3; y < 2 * p.height / 3; ++y) {
        for (int x = p.width / 3; x < 2 * p.width / 3; ++x) {
            const Rgb c = p.at(x, y);
            seen.insert({c.r >> 4, c.g >> 4, c.b >> 4});
        }
    }
    return seen.size();
}

bool top_edge_is_clear(const Picture& p) {
    // Samples every eighth pixel of the top row, 160 points at 1280 wide; any one that is not near
    // CLEAR fails the check.
    for (int x = 0; x < p.width; x += 8) {
        if (!near(p.at(x, 0), CLEAR)) return false;
    }
    return true;
}

class RenderWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test is skipped, not failed, when Xvfb is not on PATH or the WebGPU wrapper library
        // is missing next to the quill binary.
        if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        const auto library = std::filesystem::path(QUILL_BINARY).parent_path() / "libwebgpu_wrapper.so";
        if (!std::filesystem::exists(library)) {
            GTEST_SKIP() << "the WebGPU library is not beside quill (" << library.string()
                         << "); run scripts/install-deps.sh";
        }
        // The virtual display counts as not started when its name is empty.
        display_.emplace();
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        x_.emplace(display_->name());
        ASSERT_TRUE(x_->ok()) << "cannot connect to " << display_->name();
    }

    // The binary path is put first as argv[0], and DISPLAY points the program at the test's own
    // server. The Child is held through a pointer because it can be neither copied nor moved.
    std::unique_ptr<Child> start_quill(std::vector<std::string> args) {
        args.insert(args.begin(), QUILL_BINARY);
        return std::make_unique<Child>(args, std::vector<std::string>{"DISPLAY=" + display_->name()});
    }

    Window wait_for_window(Child& quill) {
        std::optional<Window> window;
        // Stops early once the program has exited, so a crash fails after one poll instead of
        // after 60 seconds.
        eventually([&] { return (window = x_->find_window("quill 1.21.1")).has_value() || !quill.running(); }, 60s);
        if (!window) ADD_FAILURE() << "no window \"quill 1.21.1\" appeared";
        // Returns 0 after recording a failure; callers assert that the window is nonzero before
        // using it.
        return window.value_or(0);
    }

    // Waits until the window shows the demo column: the clear colour along the top edge and in
    // the corners, and the column in the middle in more than one shade.
    void expect_demo_drawn(Window w) {
        // Holds the reason for the latest failed attempt, reported if the 60 seconds run out.
        std::string last;
        const bool drawn = eventually(
            [&] {
                // The size is read again on every attempt, so the check follows a resize.
                const auto [width, height] = x_->size(w);
                auto at = [&](double fx, double fy) {
                    // Fractions map onto pixels through size - 1: at 640 wide, 0.5 gives 319 and
                    // 1.0 gives 639, the last column.
                    return x_->pixel(w, static_cast<int>(fx * (width - 1)), static_cast<int>(fy * (height - 1)));
                };
                // Three points along the top edge and both bottom corners must be near the clear
                // colour; a pixel that cannot be read also fails the attempt.
                for (const auto& [fx, fy] : {std::pair{0.0, 0.0}, {0.5, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}) {
                    const auto got = at(fx, fy);
                    if (!got || !near(*got, CLEAR)) {
                        last = "(" + std::to_string(fx) + ", " + std::to_string(fy) + ") of " + std::to_string(width) +
                               "x" + std::to_string(height) + " is " + (got ? describe(*got) : "nothing");
                        return false;
                    }
                }
                std::set<Rgb> shades;
                for (int i = 0; i <= 8; ++i) {
                    for (int j = 0; j <= 8; ++j) {
                        // A 9 x 9 grid over x from 0.45 to 0.55 and y from 0.4 to 0.75 of the
                        // window, where the column is expected.
                        const auto got = at(0.45 + 0.1 * i / 8, 0.4 + 0.35 * j / 8);
                        if (got && !near(*got, CLEAR)) shades.insert(*got);
                    }
                }
                last = std::to_string(shades.size()) + " shades in the middle";
                // At least two distinct non-clear colours are required, so a flat fill of one
                // colour does not pass.
                return shades.size() >= 2;
            },
            60s);
        EXPECT_TRUE(drawn) << last;
    }

    void close_and_expect_success(Child& quill, Window w) {
        x_->request_close(w);
        // The program must exit with status 0 within 30 seconds of the close request.
        EXPECT_EQ(quill.wait_exit(30s), std::optional<int>(0));
    }

    // display_ is declared before x_, so the X connection is destroyed before the display it is
    // connected to.
    std::optional<VirtualDisplay> display_;
    std::optional<XClient> x_;
};

TEST_F(RenderWindow, DrawsTheDemoColumnFollowsResizesAndClosesCleanly) {
    auto quill = start_quill({"render"});
    const Window w = wait_for_window(*quill);
    ASSERT_NE(w, 0u);
    // The window opens at 1280 x 720.
    EXPECT_EQ(x_->size(w), std::make_pair(1280, 720));
    expect_demo_drawn(w);

    x_->resize(w, 640, 360);
    // The resize is applied asynchronously; waiting for the reported size keeps the pixel checks
    // from running against the old size.
    ASSERT_TRUE(eventually([&] { return x_->size(w) == std::make_pair(640, 360); }, 10s));
    expect_demo_drawn(w);

    // The smallest window X allows (a minimised window's 0 x 0 is configured as 1 x 1 too),
    // then the full size again: the newly exposed area must be drawn.
    x_->resize(w, 1, 1);
    // The half second gives the program time to handle the 1 x 1 size, and it must still be
    // running before the full size is restored.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(quill->running());
    x_->resize(w, 1280, 720);
    expect_demo_drawn(w);

    // Hidden and shown again, as minimising and restoring do under X11.
    x_->unmap(w);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(quill->running());
    // Once mapped again, the window must show the column again.
    x_->map(w);
    expect_demo_drawn(w);

    close_and_expect_success(*quill, w);
}

// Starting with no subcommand must open the same titled window as render does.
TEST_F(RenderWindow, NoArgumentsOpensTheSameWindow) {
    auto quill = start_quill({});
    const Window w = wait_for_window(*quill);
    ASSERT_NE(w, 0u);
    expect_demo_drawn(w);
    close_and_expect_success(*quill, w);
}

TEST_F(RenderWindow, ScreenshotHoldsTheColumnAndFollowsTheCamera) {
    // read_png needs both identify and convert.
    if (!on_path("convert") || !on_path("identify")) GTEST_SKIP() << "ImageMagick is not installed";
    quill::test::TempDir dir;
    // DISPLAY names the test's own server, and each run may take up to 90 seconds.
    const quill::test::RunOptions options{.env = {{"DISPLAY", display_->name()}, {"QUILL_GPU_LOG", std::nullopt}},
                                          .timeout = std::chrono::seconds(90)};
    // Two frames are rendered before the picture is saved to a.png.
    const auto first =
        quill::test::run_quill({"render", "--screenshot", (dir / "a.png").string(), "--frames", "2"}, options);
    ASSERT_EQ(first.status, 0) << first.err;
    // The GPU library's own warnings stay quiet: one line names the adapter.
    EXPECT_TRUE(first.err.starts_with("GPU adapter: ")) << first.err;
    // Exactly one newline on standard error: the adapter line and nothing more.
    EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
    EXPECT_EQ(first.out, "");

    const auto a = read_png(dir / "a.png");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->width, 1280);
    EXPECT_EQ(a->height, 720);
    EXPECT_TRUE(top_edge_is_clear(*a));
    EXPECT_GE(middle_colours(*a), 3u);  // the clear colour and at least two shades of the column

    // The same scene from a camera at 200, 20, 30, with a single frame.
    const auto moved = quill::test::run_quill(
        {"render", "--screenshot", (dir / "b.png").string(), "--frames", "1", "--camera", "200,20,30"}, options);
    ASSERT_EQ(moved.status, 0) << moved.err;
    const auto b = read_png(dir / "b.png");
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a->pixels.size(), 0u);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < std::min(a->pixels.size(), b->pixels.size()); ++i) {
        if (!near(a->pixels[i], b->pixels[i])) ++differing;
    }
    // More than a twentieth of the pixels must change, 46,080 of 921,600 at 1280 x 720; only the
    // length of the shorter pixel list is compared.
    EXPECT_GT(differing, a->pixels.size() / 20);
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Each search resumes one past the last match, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Counts the positions, up to the shorter picture's length, whose colours are not near each other.
std::size_t differing_pixels(const Picture& a, const Picture& b) {
    std::size_t differing = 0;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        if (!near(a.pixels[i], b.pixels[i])) ++differing;
    }
    return differing;
}

TEST_F(RenderWindow, ViewShowsTheServersColumnsAndLeavesInOrder) {
    if (!on_path("convert") || !on_path("identify")) GTEST_SKIP() << "ImageMagick is not installed";
    quill::test::TempDir dir;
    const quill::test::RunOptions options{.env = {{"DISPLAY", display_->name()}, {"QUILL_GPU_LOG", std::nullopt}},
                                          .timeout = std::chrono::seconds(120)};
    Picture first;
    {
        // The first server, with compression and encryption turned on, lives only inside this
        // block, so it has gone before the second server starts.
        quill::test::DemoServer server({"--view", "2", "--compression", "256", "--encrypt"});
        ASSERT_FALSE(server.port().empty());
        const auto run = quill::test::run_quill(
            {"view", "127.0.0.1", "Steve", "--port", server.port(), "--screenshot", (dir / "a.png").string()}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        // Standard error names the adapter and nothing else.
        EXPECT_TRUE(run.err.starts_with("GPU adapter: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
        // All 25 columns went out, each batch only after the one before was acknowledged, the
        // last one too; then the client left with an orderly close.
        const std::string log = server.log_with("client: closed the connection");
        EXPECT_NE(log.find("play: all columns sent"), std::string::npos) << log;
        // Each batch the server logs as acknowledged adds one match, so this counts the batches.
        const std::size_t batches = occurrences(log, " acknowledged (");
        EXPECT_GE(batches, 2u) << log;
        // The batch numbered with that count must appear as acknowledged, so the last batch was
        // acknowledged too.
        EXPECT_NE(log.find("play: batch " + std::to_string(batches) + " acknowledged"), std::string::npos) << log;
        EXPECT_NE(log.find("client: closed the connection"), std::string::npos) << log;
        // Only one line from the client side: the close itself, with nothing before it.
        EXPECT_EQ(occurrences(log, "client: "), 1u) << log;

        const auto a = read_png(dir / "a.png");
        ASSERT_TRUE(a.has_value());
        first = *a;
    }
    EXPECT_EQ(first.width, 1280);
    EXPECT_EQ(first.height, 720);
    EXPECT_TRUE(top_edge_is_clear(first));
    // The server's columns must give at least 8 colour buckets in the middle, more than the 3 the
    // single demo column needs.
    EXPECT_GE(middle_colours(first), 8u);

    // A plain server this time; the client passes --chunks 25 and moves the camera to 200, 20, 90
    // for a one-frame screenshot.
    quill::test::DemoServer server({"--view", "2"});
    ASSERT_FALSE(server.port().empty());
    const auto moved =
        quill::test::run_quill({"view", "127.0.0.1", "Steve", "--port", server.port(), "--chunks", "25", "--screenshot",
                                (dir / "b.png").string(), "--frames", "1", "--camera", "200,20,90"},
                               options);
    ASSERT_EQ(moved.status, 0) << moved.err;
    const auto b = read_png(dir / "b.png");
    ASSERT_TRUE(b.has_value());
    // As in the screenshot test, moving the camera must change more than a twentieth of the
    // pixels.
    EXPECT_GT(differing_pixels(first, *b), first.pixels.size() / 20);
}

TEST_F(RenderWindow, ViewClosesWithTheKickWhenTheServerKicksInPlay) {
    // The server kicks the client during play with the reason "bye".
    quill::test::DemoServer server({"--kick", "play", "--kick-reason", "bye"});
    ASSERT_FALSE(server.port().empty());
    const auto run = quill::test::run_quill(
        {"view", "127.0.0.1", "Steve", "--port", server.port()},
        {.env = {{"DISPLAY", display_->name()}, {"QUILL_GPU_LOG", std::nullopt}}, .timeout = std::chrono::seconds(90)});
    // A kick ends the program with status 1, and standard error must carry the reason on its own
    // error line.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\nError: disconnected: Kicked: bye\n"), std::string::npos) << run.err;
}

}  // namespace
