/*
 * Builds one set of packed-word kernels twice: plainly, and on x86-64 with population count and
 * bit-manipulation instructions enabled. One set is picked at first use from what the processor
 * reports. Fields describes a word of equal-width entries as masks, and the public functions turn
 * a Fields and a value into the spread word and masks each kernel takes. any_at_least does its
 * range check in plain code with guard bits rather than through a kernel.
 */
#include "world/packed.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quill::world::packed {

namespace baseline {
// The same include is expanded in each namespace with the macro set differently, giving two copies
// of every kernel.
#define QUILL_PACKED_FAST 0
#include "world/packed_kernels.inc"
#undef QUILL_PACKED_FAST
}  // namespace baseline

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("popcnt,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("popcnt,bmi,bmi2")
#endif
namespace fast {
#define QUILL_PACKED_FAST 1
#include "world/packed_kernels.inc"
#undef QUILL_PACKED_FAST
}  // namespace fast
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

const Kernels& baseline_kernels() {
    static const Kernels kernels{baseline::count_equal, baseline::gather_differing, baseline::count_bits};
    return kernels;
}

const Kernels* fast_kernels() {
#if defined(__x86_64__)
    static const Kernels kernels{fast::count_equal, fast::gather_differing, fast::count_bits};
    // Initialises the processor feature data before it is queried; the fast set is used only when
    // both popcnt and bmi2 are reported.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2")) return &kernels;
#endif
    return nullptr;
}

namespace {

// Chosen once: the library runs in any host program, so it asks the processor rather than
// relying on build flags.
const Kernels& kernels() {
    // A function-local static, so the choice is made on the first call and reused by every later
    // call.
    static const Kernels& chosen = fast_kernels() != nullptr ? *fast_kernels() : baseline_kernels();
    return chosen;
}

}  // namespace

// low holds all but the top bit of each of the first min(per_word, entries) fields, and high holds
// only that top bit. Fields wider than 32 bits are treated as 32 wide. At 4 bits with 3 entries,
// low is 0x777 and high 0x888, and later fields stay zero in both.
Fields Fields::of(unsigned bits, unsigned entries) {
    Fields f;
    f.bits = bits;
    f.per_word = std::max(64u / std::max(bits, 1u), 1u);
    const unsigned width = std::min(bits, 32u);
    const unsigned count = std::min(f.per_word, entries);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned base = i * bits;
        f.low |= ((1ull << (width - 1)) - 1) << base;
        f.high |= 1ull << (base + width - 1);
    }
    return f;
}

// Repeats the value, cut to the field width, into every field of a word: 4 bits and value 3 give
// 0x3333333333333333.
std::uint64_t Fields::spread(std::uint32_t value) const {
    const unsigned width = std::min(bits, 32u);
    const std::uint64_t v = width >= 32 ? value : value & ((1ull << width) - 1);
    std::uint64_t out = 0;
    for (unsigned i = 0; i < per_word; ++i) out |= v << (i * bits);
    return out;
}

std::size_t count_equal(const std::uint64_t* words, std::size_t n, const Fields& fields, std::uint32_t value) {
    return kernels().count_equal(words, n, fields.spread(value), fields.low, fields.high);
}

void gather_differing(const std::uint64_t* words, std::size_t n, const Fields& fields, std::uint32_t value, bool equal,
                      std::uint64_t* out) {
    kernels().gather_differing(words, n, fields.spread(value), fields.low, fields.high, fields.per_word, equal, out);
}

bool any_at_least(const std::uint64_t* words, std::size_t n, unsigned bits, unsigned entries, std::uint32_t limit) {
    // Every other entry, with the bit above each as a guard: (2^bits + entry) - limit keeps
    // the guard exactly when entry >= limit, and never borrows from the next entry.
    const unsigned per = std::min(std::max(64u / bits, 1u), entries);
    std::uint64_t even = 0, guard = 0, limits = 0;
    std::uint64_t odd = 0, odd_guard = 0, odd_limits = 0;
    const std::uint64_t mask = (1ull << bits) - 1;
    // Even fields are tested in place, and odd fields use the same slots after the word is shifted
    // right by bits, so the free field above each one holds its guard.
    for (unsigned i = 0; i < per; i += 2) {
        even |= mask << (i * bits);
        guard |= 1ull << (i * bits + bits);
        limits |= static_cast<std::uint64_t>(limit) << (i * bits);
        if (i + 1 < per) {
            odd |= mask << (i * bits);
            odd_guard |= 1ull << (i * bits + bits);
            odd_limits |= static_cast<std::uint64_t>(limit) << (i * bits);
        }
    }
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t w = words[i];
        // For example, at 4 bits with limit 5, entry 7 gives 16 + 7 - 5 = 18 and keeps the guard,
        // while entry 3 gives 14 and clears it.
        seen |= (((w & even) | guard) - limits) & guard;
        seen |= ((((w >> bits) & odd) | odd_guard) - odd_limits) & odd_guard;
    }
    return seen != 0;
}

std::uint64_t count_bits(const std::uint64_t* words, std::size_t n) { return kernels().count_bits(words, n); }

}  // namespace quill::world::packed
