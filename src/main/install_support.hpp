#pragma once

// What `install` and `launch` share: the game directory, the progress line and the list of files
// that failed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/download.hpp"
#include "platform/error.hpp"
#include "platform/terminal.hpp"

namespace quill::cli {

// --game-dir, or the game's standard directory ($HOME/.minecraft), so that other launchers share
// what quill installs.
Result<std::filesystem::path> game_directory(const std::optional<std::string>& given);

// Draws the engine's progress on `line` (files, bytes, rate, time left).
std::function<void(const install::Progress&)> install_progress(platform::ProgressLine& line);

// One "failed: PATH from URL: REASON" line per file, on standard error.
void print_install_failures(const std::vector<install::DownloadFailure>& failures);

}  // namespace quill::cli
