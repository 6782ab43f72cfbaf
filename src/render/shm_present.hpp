#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "render/native_window.hpp"

namespace quill::render {

// Shows frames drawn on the CPU in an X11 window through a shared-memory image (MIT-SHM).
// Mesa's software rasteriser presents through EGL by sending the whole frame down the X
// socket, which costs the X server more than drawing the frame; here the server copies it
// once from memory both processes see. Kept apart from the window code for the X11 headers'
// macros.
class ShmPresenter {
public:
    // Null when the display cannot take shared-memory images of 32-bit B, G, R, X pixels (a
    // remote display, a server without the extension, another pixel layout).
    static std::unique_ptr<ShmPresenter> open(const X11Window& window, std::uint32_t width, std::uint32_t height);

    ShmPresenter(const ShmPresenter&) = delete;
    ShmPresenter& operator=(const ShmPresenter&) = delete;
    ~ShmPresenter();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Rows top to bottom, `stride()` bytes apart, 4 bytes a pixel: blue, green, red, unused.
    std::span<std::uint8_t> pixels() const { return {pixels_, static_cast<std::size_t>(stride_) * height_}; }
    std::uint32_t stride() const { return stride_; }

    // Puts the pixels in the window; returns once the server has taken them, so they may be
    // overwritten. False when the display has gone.
    bool present();

private:
    struct State;
    explicit ShmPresenter(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
    std::uint8_t* pixels_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t stride_ = 0;
};

}  // namespace quill::render
