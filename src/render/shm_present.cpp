/*
 * Implements ShmPresenter with Xlib's MIT-SHM extension. open() checks the display and the pixel
 * layout, makes an XImage whose pixels live in a System V shared segment, attaches that segment to
 * the server and creates a GC. It returns a presenter only if each step succeeds. Callers draw
 * into pixels() and then call present(). State owns every X and shared-memory resource, and any
 * early return from open() destroys it, releasing whatever was set up so far.
 */
#include "render/shm_present.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace quill::render {

struct ShmPresenter::State {
    Display* display = nullptr;
    ::Window window = 0;
    GC gc = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    bool attached = false;

    // Detach and sync first, so the server has let go of the segment before the image is destroyed
    // and the memory unmapped.
    ~State() {
        if (attached) {
            XShmDetach(display, &segment);
            XSync(display, False);
        }
        if (image != nullptr) {
            // The pixels are the shared segment, not Xlib's to free.
            image->data = nullptr;
            XDestroyImage(image);
        }
        if (segment.shmaddr != nullptr) ::shmdt(segment.shmaddr);
        if (gc != nullptr) XFreeGC(display, gc);
    }
};

namespace {

// Whether an X error arrived while attaching: a server on another machine refuses the segment,
// and Xlib's own handler would end the process.
bool attach_failed = false;
// Installed only around the attach in open(); it records the error instead of letting Xlib's
// default handling run.
int note_attach_error(Display*, XErrorEvent*) {
    attach_failed = true;
    return 0;
}

}  // namespace

ShmPresenter::ShmPresenter(std::unique_ptr<State> state) : state_(std::move(state)) {}

ShmPresenter::~ShmPresenter() = default;

std::unique_ptr<ShmPresenter> ShmPresenter::open(const X11Window& window, std::uint32_t width, std::uint32_t height) {
    auto* display = static_cast<Display*>(window.display);
    if (display == nullptr || window.window == 0 || width == 0 || height == 0) return nullptr;
    if (XShmQueryExtension(display) == False) return nullptr;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window.window, &attributes) == 0 || attributes.visual == nullptr) return nullptr;

    auto state = std::make_unique<State>();
    state->display = display;
    state->window = window.window;
    state->segment.shmid = -1;
    state->image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                                   nullptr, &state->segment, width, height);
    XImage* image = state->image;
    if (image == nullptr) return nullptr;
    // Accepts only 32-bit little-endian pixels with red in bits 16 to 23, which puts the bytes in
    // memory as B, G, R, X, the order pixels() promises. Each row must hold at least width * 4
    // bytes.
    const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
                      image->bytes_per_line >= static_cast<int>(width * 4);
    if (!bgrx) return nullptr;
    // Sized by the stride rather than width * 4, since rows may be padded. For example, a stride
    // of 416 bytes and a height of 10 gives 4160 bytes.
    const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
    state->segment.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (state->segment.shmid < 0) return nullptr;
    void* address = ::shmat(state->segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(state->segment.shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    state->segment.shmaddr = static_cast<char*>(address);
    image->data = state->segment.shmaddr;
    state->segment.readOnly = False;

    // Flushes earlier requests so that an error seen by the temporary handler can only come from
    // the attach. The second XSync makes the server answer before the handler is restored.
    XSync(display, False);
    attach_failed = false;
    auto* previous = XSetErrorHandler(note_attach_error);
    const bool sent = XShmAttach(display, &state->segment) != False;
    XSync(display, False);
    XSetErrorHandler(previous);
    // Marked for removal now: it goes once both sides have let go, even if we are killed.
    ::shmctl(state->segment.shmid, IPC_RMID, nullptr);
    // A failed attach leaves attached false, so State's destructor skips XShmDetach but still
    // unmaps the segment and frees the image.
    if (!sent || attach_failed) return nullptr;
    state->attached = true;

    state->gc = XCreateGC(display, window.window, 0, nullptr);
    if (state->gc == nullptr) return nullptr;

    std::unique_ptr<ShmPresenter> presenter(new ShmPresenter(std::move(state)));
    presenter->pixels_ = reinterpret_cast<std::uint8_t*>(image->data);
    presenter->width_ = width;
    presenter->height_ = height;
    presenter->stride_ = static_cast<std::uint32_t>(image->bytes_per_line);
    return presenter;
}

bool ShmPresenter::present() {
    State& s = *state_;
    if (XShmPutImage(s.display, s.window, s.gc, s.image, 0, 0, 0, 0, width_, height_, False) == False) return false;
    // A round trip: once it returns the server has copied the pixels.
    XSync(s.display, False);
    return true;
}

}  // namespace quill::render
