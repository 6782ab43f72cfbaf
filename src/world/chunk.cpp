/*
 * Stores one 16x16x16 section of block ids in one of three forms: a single id, palette indices
 * packed into 64-bit words, or ids packed directly. It answers lookups, air counts and occupancy
 * masks straight from the packed words. raw_at unpacks one entry and at maps it through the
 * palette, while whole-section queries walk the words with for_each_entry or hand them to the
 * packed kernels. Entries beyond the stored words read as entry 0, and each query adds those back
 * separately. SectionStorage fills a section for the decoder and finish must run after its words
 * are stored; set first converts any form to 32-bit direct.
 */
#include "world/chunk.hpp"

#include <algorithm>
#include <bit>

#include "world/packed.hpp"

namespace quill::world {

namespace {

constexpr std::size_t BLOCKS = ChunkSection::BLOCKS;

// Entries never span two words, so a word holds floor(64 / bits) of them and at least one. At 5
// bits a word holds 12 entries and leaves 4 bits unused; widths above 64 still count as one per
// word.
unsigned per_word(unsigned bits) { return std::max(64u / bits, 1u); }

// Rounds up: at 5 bits, 4096 entries need 342 words, and the last word holds only 4 real entries.
std::size_t words_needed(unsigned bits) { return (BLOCKS + per_word(bits) - 1) / per_word(bits); }

// Entries are read back as 32-bit ids, so widths of 32 and above keep only the low 32 bits; at 4
// bits the mask is 0xF.
std::uint64_t entry_mask(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFull : (1ull << bits) - 1; }

// Calls visit(i, entry) for every entry held in `words`, up to 4096.
template <class Visit>
void for_each_entry(const std::vector<std::uint64_t>& words, unsigned bits, Visit visit) {
    const unsigned per = per_word(bits);
    const std::uint64_t mask = entry_mask(bits);
    std::size_t i = 0;
    for (std::uint64_t word : words) {
        // The i bound stops at the 4096th entry, so padding fields in the last word are never
        // visited; when fewer words are held, the words run out first.
        for (unsigned k = 0; k < per && i < BLOCKS; ++k, ++i) {
            visit(i, static_cast<std::uint32_t>(word & mask));
            // Shifting a 64-bit value by 64 or more is undefined, and such widths hold only one
            // entry per word anyway.
            if (bits < 64) word >>= bits;
        }
    }
}

// Entries not held in any word read as entry 0.
std::size_t entries_held(const std::vector<std::uint64_t>& words, unsigned bits) {
    // For example, 100 words at 5 bits hold 1200 entries, while 342 words would hold 4104 and are
    // capped at 4096.
    return std::min(BLOCKS, words.size() * per_word(bits));
}

// The count of entries equal to `value` over the held words; the last word may hold fewer
// entries than a full one.
std::size_t count_entries_equal(const std::vector<std::uint64_t>& words, unsigned bits, std::uint32_t value) {
    const std::size_t held = entries_held(words, bits);
    const unsigned per = per_word(bits);
    // Full words are compared over all their fields, and the partial last word gets a Fields
    // limited to its remaining entries so its padding cannot match. At 5 bits that is 341 full
    // words, then one word with 4 entries.
    const std::size_t full = held / per;
    std::size_t count = packed::count_equal(words.data(), full, packed::Fields::of(bits), value);
    if (const auto rest = static_cast<unsigned>(held % per); rest != 0) {
        count += packed::count_equal(words.data() + full, 1, packed::Fields::of(bits, rest), value);
    }
    return count;
}

}  // namespace

// Packs two 32-bit ids per word with the even index in the low half. A list of 5 ids fills 3
// words, and the rest of the section reads as 0 through raw_at's bounds check.
ChunkSection::ChunkSection(std::span<const std::uint32_t> ids) {
    form_ = Form::Direct;
    bits_ = 32;
    const std::size_t n = std::min(ids.size(), BLOCKS);
    words_.assign((n + 1) / 2, 0);
    for (std::size_t i = 0; i < n; ++i) words_[i / 2] |= static_cast<std::uint64_t>(ids[i]) << (32 * (i % 2));
}

// Relies on the default Single form, so the one id covers every block with no words stored.
ChunkSection ChunkSection::filled(std::uint32_t id) {
    ChunkSection section;
    section.value_ = id;
    return section;
}

// Returns the stored entry itself, a palette index or an id, without consulting the palette; a
// word past the stored words gives 0. For example, at 5 bits index 25 is word 2, shift (25 % 12) *
// 5 = 5.
std::uint32_t ChunkSection::raw_at(std::size_t index) const {
    const unsigned per = per_word(bits_);
    const std::size_t word = index / per;
    if (word >= words_.size()) return 0;
    const unsigned shift = bits_ < 64 ? static_cast<unsigned>(index % per) * bits_ : 0;
    return static_cast<std::uint32_t>((words_[word] >> shift) & entry_mask(bits_));
}

std::uint32_t ChunkSection::at(std::size_t index) const {
    if (index >= BLOCKS) return 0;
    switch (form_) {
        case Form::Single: return value_;
        // A masked index is at most 2^bits - 1 and palette_ holds 2^bits ids, so the lookup stays
        // inside the vector.
        case Form::Indirect: return palette_[raw_at(index)];
        case Form::Direct: break;
    }
    return raw_at(index);
}

void ChunkSection::make_direct() {
    // An already 32-bit direct section needs no conversion, though it may still hold fewer than
    // 2048 words.
    if (form_ == Form::Direct && bits_ == 32) return;
    std::vector<std::uint32_t> all(BLOCKS);
    // Expanding and then rebuilding through the constructor yields 32-bit ids that read exactly as
    // before, including the unheld entries.
    expand(std::span<std::uint32_t, BLOCKS>(all));
    *this = ChunkSection(all);
}

void ChunkSection::set(std::size_t index, std::uint32_t id) {
    if (index >= BLOCKS) return;
    make_direct();
    // A section that was already 32-bit direct may hold fewer words, from a short id list or a
    // short wire container. It is grown to the full 2048 with zeros, which keep reading as air.
    if (words_.size() < BLOCKS / 2) words_.resize(BLOCKS / 2, 0);
    const unsigned shift = 32 * static_cast<unsigned>(index % 2);
    auto& word = words_[index / 2];
    // Clears this index's 32-bit half and ORs in the new id; odd indices use the high half.
    word = (word & ~(0xFFFFFFFFull << shift)) | static_cast<std::uint64_t>(id) << shift;
}

std::uint32_t ChunkSection::count_non_air() const {
    if (form_ == Form::Single) return value_ != 0 ? BLOCKS : 0;
    // Unheld entries read as entry 0, which is id 0 (air) in direct form and palette_[0] in
    // indirect form.
    const std::size_t missing = BLOCKS - entries_held(words_, bits_);
    if (form_ == Form::Direct) {
        const std::size_t air = count_entries_equal(words_, bits_, 0) + missing;
        return static_cast<std::uint32_t>(BLOCKS - air);
    }
    // A real palette holds air at most once, so one comparison over the packed words counts it;
    // other palettes fall back to looking up every entry.
    const auto palette = std::span(palette_).first(palette_length_);
    // Only the first palette_length_ ids are counted, so the zero padding past the sender's
    // palette is not taken as an air entry.
    const auto air_entries = static_cast<std::size_t>(std::count(palette.begin(), palette.end(), 0u));
    // With no air id, every entry, held or not, is solid; with only air ids, none is.
    if (air_entries == 0) return BLOCKS;
    if (air_entries == palette.size()) return 0;
    if (air_entries == 1) {
        const auto air_index =
            static_cast<std::uint32_t>(std::find(palette.begin(), palette.end(), 0u) - palette.begin());
        // Unheld entries read index 0, so they add to the air count only when index 0 is the air
        // one.
        const std::size_t air = count_entries_equal(words_, bits_, air_index) + (air_index == 0 ? missing : 0);
        return static_cast<std::uint32_t>(BLOCKS - air);
    }
    // In the general case each held entry is looked up, and unheld entries count as solid when
    // palette_[0] is not air.
    std::size_t count = palette_[0] != 0 ? missing : 0;
    for_each_entry(words_, bits_, [&](std::size_t, std::uint32_t entry) { count += palette_[entry] != 0; });
    return static_cast<std::uint32_t>(count);
}

void ChunkSection::expand(std::span<std::uint32_t, BLOCKS> out) const {
    if (form_ == Form::Single) {
        std::fill(out.begin(), out.end(), value_);
        return;
    }
    const std::size_t held = entries_held(words_, bits_);
    if (form_ == Form::Indirect) {
        for_each_entry(words_, bits_, [&](std::size_t i, std::uint32_t entry) { out[i] = palette_[entry]; });
        // The tail after the held entries is filled the way at reads it: palette_[0] for a palette
        // section and 0 for direct ids.
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(held), out.end(), palette_[0]);
    } else {
        for_each_entry(words_, bits_, [&](std::size_t i, std::uint32_t entry) { out[i] = entry; });
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(held), out.end(), 0u);
    }
}

std::vector<std::uint32_t> ChunkSection::ids() const {
    std::vector<std::uint32_t> out(BLOCKS);
    expand(std::span<std::uint32_t, BLOCKS>(out));
    return out;
}

void ChunkSection::occupancy(Occupancy& out) const {
    if (form_ == Form::Single) {
        out.fill(value_ != 0 ? ~0ull : 0);
        return;
    }
    // Room for the last word's entries past the 4096th.
    std::array<std::uint64_t, BLOCKS / 64 + 2> bits{};
    const std::size_t held = entries_held(words_, bits_);
    const unsigned per = per_word(bits_);
    // Counts the words covering the held entries, rounded up. At 5 bits that is 342 words
    // gathering 4104 bits, which spill 8 bits past the 64th output word.
    const std::size_t n = (held + per - 1) / per;
    bool missing_solid = false;
    if (form_ == Form::Direct) {
        // Direct ids are marked wherever they differ from 0, the air id.
        packed::gather_differing(words_.data(), n, packed::Fields::of(bits_), 0, false, bits.data());
    } else {
        const auto palette = std::span(palette_).first(palette_length_);
        const auto air_entries = static_cast<std::size_t>(std::count(palette.begin(), palette.end(), 0u));
        const auto solid_entries = palette.size() - air_entries;
        // Unheld entries read palette index 0, so whether they are solid follows palette_[0].
        missing_solid = palette_[0] != 0;
        // With exactly one air index, the solid blocks are the entries that differ from it. With
        // exactly one solid index, they are the entries equal to it. Either way a single packed
        // comparison suffices.
        if (air_entries == 1 || solid_entries == 1) {
            // Mark entries other than the one air index, or equal to the one solid index.
            const bool by_air = air_entries == 1;
            const auto it =
                by_air ? std::find(palette.begin(), palette.end(), 0u)
                       : std::find_if(palette.begin(), palette.end(), [](std::uint32_t id) { return id != 0; });
            const auto index = static_cast<std::uint32_t>(it - palette.begin());
            // The last flag is true only in the one-solid case, asking for entries equal to index
            // rather than differing from it.
            packed::gather_differing(words_.data(), n, packed::Fields::of(bits_), index, !by_air, bits.data());
        } else if (air_entries == 0) {
            // With no air id, every block is solid.
            bits.fill(~0ull);
        } else {
            // With several air and several solid ids, each entry is looked up.
            for_each_entry(words_, bits_, [&](std::size_t i, std::uint32_t entry) {
                if (palette_[entry] != 0) bits[i / 64] |= 1ull << (i % 64);
            });
        }
    }
    std::copy_n(bits.begin(), out.size(), out.begin());
    // Entries never sent read as entry 0; bits gathered past the 4096th are dropped above.
    for (std::size_t i = held; i < BLOCKS; ++i) {
        const std::uint64_t bit = 1ull << (i % 64);
        out[i / 64] = missing_solid ? out[i / 64] | bit : out[i / 64] & ~bit;
    }
}

namespace detail {

// Drops the packed words, since a single-valued section reads its id from value_ alone.
void SectionStorage::single(ChunkSection& section, std::uint32_t id) {
    section.form_ = ChunkSection::Form::Single;
    section.bits_ = 0;
    section.value_ = id;
    section.words_.clear();
}

// Sizes the palette to 2^bits zeroed ids so any masked index reads inside it. The kept length is
// clipped to 2^bits: at 2 bits a sent length of 6 keeps 4, and the decoder drops the other 2.
std::span<std::uint32_t> SectionStorage::indirect(ChunkSection& section, unsigned bits, std::size_t palette_length) {
    section.form_ = ChunkSection::Form::Indirect;
    section.bits_ = static_cast<std::uint8_t>(bits);
    const std::size_t size = std::size_t{1} << bits;
    section.palette_.assign(size, 0);
    section.palette_length_ = static_cast<std::uint32_t>(std::min(palette_length, size));
    return std::span(section.palette_).first(section.palette_length_);
}

// Sets only the form and width; the words come from a later call to words.
void SectionStorage::direct(ChunkSection& section, unsigned bits) {
    section.form_ = ChunkSection::Form::Direct;
    section.bits_ = static_cast<std::uint8_t>(bits);
}

std::span<std::uint64_t> SectionStorage::words(ChunkSection& section, std::size_t count) {
    // Keeps no more words than 4096 entries need, so 1000 sent words at 5 bits are cut to 342.
    // Sending fewer words leaves the remaining entries unheld.
    section.words_.resize(std::min(count, words_needed(section.bits_)));
    return section.words_;
}

void SectionStorage::finish(ChunkSection& section) {
    if (section.form_ != ChunkSection::Form::Indirect) return;
    // An index past the palette reads as air. No real server sends one, so such a section is
    // rewritten as plain ids once, and the packed paths may rely on every index being in range.
    const std::size_t length = section.palette_length_;
    // An empty palette has nothing to index and every entry would read as air, so the section is
    // stored as single air.
    if (length == 0) {
        single(section, 0);
        return;
    }
    const unsigned bits = section.bits_;
    // When the palette fills all 2^bits slots, no index can be out of range.
    if (length >= (std::size_t{1} << bits)) return;
    const std::size_t held = entries_held(section.words_, bits);
    const unsigned per = per_word(bits);
    // Checks the full words with every entry, then the partial last word with only its held
    // entries, so padding bits cannot trigger conversion. For a length of 3 at 2 bits, any entry
    // of 3 converts the section.
    if (packed::any_at_least(section.words_.data(), held / per, bits, per, static_cast<std::uint32_t>(length)) ||
        (held % per != 0 &&
         packed::any_at_least(section.words_.data() + held / per, 1, bits, static_cast<unsigned>(held % per),
                              static_cast<std::uint32_t>(length)))) {
        // make_direct expands through at, which reads an out-of-range index as one of palette_'s
        // zero padding ids, i.e. air.
        section.make_direct();
    }
}

}  // namespace detail

std::uint32_t ChunkColumn::block_at(int x, int y, int z) const {
    // Negative y is rejected before the division, because truncating division would otherwise map
    // y = -5 to section 0.
    if (x < 0 || x > 15 || z < 0 || z > 15 || y < 0) return 0;
    auto section = static_cast<std::size_t>(y / 16);
    if (section >= sections.size()) return 0;
    // For example, (3, 37, 2) is section 37 / 16 = 2, index 5 * 256 + 2 * 16 + 3 = 1315.
    return sections[section].at(static_cast<std::size_t>((y % 16) * 256 + z * 16 + x));
}

std::uint64_t count_non_air(const ChunkColumn& column) {
    std::uint64_t count = 0;
    for (const auto& section : column.sections) count += section.count_non_air();
    return count;
}

std::uint64_t count_bits(std::span<const std::uint64_t> words) {
    return packed::count_bits(words.data(), words.size());
}

}  // namespace quill::world
