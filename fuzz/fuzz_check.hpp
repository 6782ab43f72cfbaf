#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant of a fuzz target; unlike assert it stays on in release builds, and the abort
// is what libFuzzer reports as a crash.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)
