#pragma once

// Word-parallel kernels over packed entries, shared by the column model and the mesh builder.

#include <cstddef>
#include <cstdint>

namespace quill::world::packed {

// Where the entries of one width lie in a 64-bit word. An entry is compared on its low
// min(bits, 32) bits, as stored values are 32-bit; `low` has every bit of each entry's compared
// part but its top bit, `high` only that top bit.
struct Fields {
    unsigned bits = 0;
    unsigned per_word = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    static Fields of(unsigned bits, unsigned entries = 64);
    // `value` copied into every entry, for comparing all entries of a word with it at once.
    std::uint64_t spread(std::uint32_t value) const;
};

// Entries of `fields` equal to `value` over n words.
std::size_t count_equal(const std::uint64_t* words, std::size_t n, const Fields& fields, std::uint32_t value);

// Appends one bit per entry (set when the entry differs from `value`, or equals it when
// `equal` is true) to the bit string `out`, starting at bit 0. `out` must hold
// n * per_word bits rounded up to whole words, plus one word.
void gather_differing(const std::uint64_t* words, std::size_t n, const Fields& fields, std::uint32_t value, bool equal,
                      std::uint64_t* out);

// Whether any of the first `entries` entries of a word (up to per_word), over n words, is
// `limit` or more; for widths up to 8 and a limit up to 2^bits.
bool any_at_least(const std::uint64_t* words, std::size_t n, unsigned bits, unsigned entries, std::uint32_t limit);

std::uint64_t count_bits(const std::uint64_t* words, std::size_t n);

// The kernels behind the functions above, one set per instruction set; for tests that hold
// them against each other.
struct Kernels {
    std::size_t (*count_equal)(const std::uint64_t*, std::size_t, std::uint64_t flip, std::uint64_t low,
                               std::uint64_t high);
    void (*gather_differing)(const std::uint64_t*, std::size_t, std::uint64_t flip, std::uint64_t low,
                             std::uint64_t high, unsigned per_word, bool equal, std::uint64_t* out);
    std::uint64_t (*count_bits)(const std::uint64_t*, std::size_t);
};
const Kernels& baseline_kernels();
// Null when the processor lacks POPCNT or BMI2.
const Kernels* fast_kernels();

}  // namespace quill::world::packed
