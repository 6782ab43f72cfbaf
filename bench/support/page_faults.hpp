#pragma once

// Page faults taken by the process, for benchmarks that report them per item: a first touch
// of freshly mapped memory costs microseconds on a virtual machine, more than the work itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

namespace quill::bench {

inline std::int64_t page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_minflt + usage.ru_majflt);
}

// Counts from construction until `report`, which sets the "faults/<item>" counter.
class FaultCounter {
public:
    FaultCounter() : start_(page_faults()) {}
    void report(benchmark::State& state, const char* name, std::int64_t items) const {
        const auto faults = static_cast<double>(page_faults() - start_);
        state.counters[name] = items > 0 ? faults / static_cast<double>(items) : 0.0;
    }

private:
    std::int64_t start_;
};

}  // namespace quill::bench
