#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    long peak_rss_kb = 0;  // the program's peak resident memory
};

struct RunOptions {
    using Env = std::map<std::string, std::optional<std::string>>;
    // Variables set (or, with std::nullopt, removed) on top of the test's own environment.
    Env env;
    std::string stdin_text;
    std::optional<std::string> cwd;
    std::chrono::seconds timeout{60};
};

// Whether the run kept its peak resident memory within `mib` MiB. Sanitizer builds keep freed
// memory in quarantine, so there only the run's ending within its time-out is checked.
inline bool peak_memory_within(const RunResult& result, long mib) {
#ifdef __SANITIZE_ADDRESS__
    (void)mib;
    return result.status != 137;
#else
    return result.peak_rss_kb <= mib * 1024;
#endif
}

// Runs a program to completion, feeding stdin and capturing stdout and stderr.
// A run that exceeds the timeout is killed and reported with status 137.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

#ifdef QUILL_BINARY
// Runs the built quill binary.
inline RunResult run_quill(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run_program(QUILL_BINARY, args, options);
}
#endif

}  // namespace quill::test
