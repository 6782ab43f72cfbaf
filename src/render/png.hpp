#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/error.hpp"
#include "render/window_scene.hpp"

namespace quill::render {

// The picture as a PNG file (8-bit RGB, alpha dropped; ISO/IEC 15948).
// Fails only for an empty or inconsistent picture.
Result<std::vector<std::uint8_t>> encode_png(const Screenshot& picture);

// Encodes and writes the picture, replacing `path` atomically.
Status write_png(const std::filesystem::path& path, const Screenshot& picture);

}  // namespace quill::render
