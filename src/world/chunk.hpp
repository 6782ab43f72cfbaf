#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quill::world {

class ChunkSection;

namespace detail {
// Fills a section from a paletted container's wire form, reusing the section's allocations.
// For the decoder: begin with single, indirect or direct, fill the spans it returns, then finish.
struct SectionStorage {
    static void single(ChunkSection& section, std::uint32_t id);
    // The span to fill with the first min(length, 2^bits) palette entries.
    static std::span<std::uint32_t> indirect(ChunkSection& section, unsigned bits, std::size_t palette_length);
    static void direct(ChunkSection& section, unsigned bits);
    // The span to fill with the first `count` packed words, in native byte order.
    static std::span<std::uint64_t> words(ChunkSection& section, std::size_t count);
    static void finish(ChunkSection& section);
};
}  // namespace detail

// 16x16x16 block-state ids in y-z-x order: index = y * 256 + z * 16 + x. Only id 0 is air.
//
// Kept the way a paletted container arrives rather than as 4096 expanded ids: one id for the
// whole section, or entries of `bits` bits packed into 64-bit words (least significant first,
// never spanning two words) that are either palette indices (1-8 bits) or the ids themselves.
// A column of 24 sections then costs a few kilobytes instead of 384 KiB, and counting or
// meshing works on the packed words without expanding them.
class ChunkSection {
public:
    static constexpr std::size_t BLOCKS = 4096;
    // 4096 bits, one per block, in block index order.
    using Occupancy = std::array<std::uint64_t, BLOCKS / 64>;

    // All air.
    ChunkSection() = default;
    // `ids` in y-z-x order; positions at or beyond the end of a shorter list read as air, and
    // ids past the 4096th are ignored.
    explicit ChunkSection(std::span<const std::uint32_t> ids);
    static ChunkSection filled(std::uint32_t id);

    // The id at `index`; an index of 4096 or more reads as air.
    std::uint32_t at(std::size_t index) const;
    // Sets one id (index below 4096); the section switches to one plain id per entry first.
    void set(std::size_t index, std::uint32_t id);

    std::uint32_t count_non_air() const;
    // Writes all 4096 ids.
    void expand(std::span<std::uint32_t, BLOCKS> out) const;
    std::vector<std::uint32_t> ids() const;
    // Sets bit i of the result (word i / 64, bit i % 64) when block i is not air.
    void occupancy(Occupancy& out) const;

private:
    friend struct detail::SectionStorage;

    enum class Form : std::uint8_t { Single, Indirect, Direct };
    std::uint32_t raw_at(std::size_t index) const;
    void make_direct();

    Form form_ = Form::Single;
    std::uint8_t bits_ = 0;
    std::uint32_t value_ = 0;  // the id of a single-valued section
    // Indirect: 2^bits ids, entries past the sender's palette length being 0. Once finished,
    // no entry of the section indexes past `palette_length_`.
    std::vector<std::uint32_t> palette_;
    std::uint32_t palette_length_ = 0;
    // At most the words 4096 entries need; entries in words past the end read as 0.
    std::vector<std::uint64_t> words_;
};

// One column of sections, bottom first.
struct ChunkColumn {
    std::int32_t x = 0;
    std::int32_t z = 0;
    std::vector<ChunkSection> sections;

    // Block at column-local (x, y, z), x and z in 0..15, y from the bottom of the first section.
    // Positions outside the stored sections read as air.
    std::uint32_t block_at(int x, int y, int z) const;
};

std::uint64_t count_non_air(const ChunkColumn& column);

// The number of set bits over `words`, using the processor's population count where it has one.
std::uint64_t count_bits(std::span<const std::uint64_t> words);

}  // namespace quill::world
