#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quill::install {

// The major version in `java -version` output: `version "21.0.3"` → 21, `version "1.8.0_392"` → 8.
Result<unsigned> parse_java_version(std::string_view output);

// Runs `java -version` (at most 10 s) and reads its major version.
Result<unsigned> java_major(const std::filesystem::path& java);

// The program `name` on PATH, or empty.
std::filesystem::path find_on_path(std::string_view name);

// Runs `argv` in `directory` with standard output and error appended to `log` and standard input
// closed, waiting at most `timeout`. Its exit status (a signal's as 128 + number).
Result<int> run_logged(const std::vector<std::string>& argv, const std::filesystem::path& directory,
                       const std::filesystem::path& log, std::chrono::seconds timeout);

// The last `lines` lines of a text file (for showing why a tool failed).
std::string tail_lines(const std::filesystem::path& file, std::size_t lines);

}  // namespace quill::install
