#include "world/decode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "platform/try.hpp"
#include "wire/nbt.hpp"

namespace quill::world {
namespace {

using wire::PacketReader;

// The game's tallest dimension is 4064 blocks; a bound keeps a hostile column of tiny sections
// from claiming unbounded memory and work downstream.
constexpr std::size_t MAX_SECTIONS = 4064 / 16;

// The packed longs of a container, left in the packet: decoded on the fly while unpacking,
// never copied.
struct LongView {
    std::span<const std::uint8_t> bytes;

    std::size_t size() const { return bytes.size() / 8; }
    std::uint64_t operator[](std::size_t i) const {
        std::uint64_t v;
        std::memcpy(&v, bytes.data() + i * 8, 8);
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        return v;
    }
};

Result<LongView> read_long_view(PacketReader& reader) {
    // Checked against what remains before anything is taken, so no count from the wire
    // sizes an allocation.
    const auto count = QUILL_TRY(reader.read_count("long array len", 8));
    return LongView{QUILL_TRY(reader.read_bytes(count * 8, "long"))};
}

void store_words(const LongView& longs, ChunkSection& section) {
    auto words = detail::SectionStorage::words(section, longs.size());
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = longs[i];
}

// Reads a container; with `out` null the values are checked for form and thrown away.
Status read_container(PacketReader& reader, ContainerKind kind, ChunkSection* out) {
    const auto bits = QUILL_TRY(reader.read_u8("bits per entry"));
    const unsigned max_indirect = kind == ContainerKind::Biomes ? 3 : 8;

    if (bits == 0) {
        const auto value = QUILL_TRY(reader.read_varint("palette value"));
        QUILL_TRY(read_long_view(reader));
        if (out) detail::SectionStorage::single(*out, static_cast<std::uint32_t>(value));
        return {};
    }

    if (bits <= max_indirect) {
        // Every entry takes at least one byte, which bounds a length that can be met.
        const auto len = QUILL_TRY(reader.read_count("palette len", 1));
        // Only the first 2^bits entries can be indexed; the rest are read and dropped.
        std::span<std::uint32_t> palette;
        if (out) palette = detail::SectionStorage::indirect(*out, bits, len);
        for (std::size_t k = 0; k < len; ++k) {
            const auto entry = QUILL_TRY(reader.read_varint("palette value"));
            if (k < palette.size()) palette[k] = static_cast<std::uint32_t>(entry);
        }
        auto longs = QUILL_TRY(read_long_view(reader));
        if (out) {
            store_words(longs, *out);
            detail::SectionStorage::finish(*out);
        }
        return {};
    }

    auto longs = QUILL_TRY(read_long_view(reader));
    if (out) {
        detail::SectionStorage::direct(*out, bits);
        store_words(longs, *out);
    }
    return {};
}

void write_stderr(std::string_view line) { fmt::print(stderr, "{}\n", line); }

}  // namespace

Result<std::vector<std::int64_t>> read_long_array(PacketReader& reader) {
    auto longs = QUILL_TRY(read_long_view(reader));
    std::vector<std::int64_t> values(longs.size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(longs[i]);
    return values;
}

Result<std::vector<std::uint32_t>> read_paletted_container(PacketReader& reader, ContainerKind kind) {
    ChunkSection section;
    QUILL_TRY(read_container(reader, kind, &section));
    return section.ids();
}

Result<ChunkColumn> decode_chunk_column(std::span<const std::uint8_t> body) {
    return decode_chunk_column(body, write_stderr);
}

Result<ChunkColumn> decode_chunk_column(std::span<const std::uint8_t> body, const LineSink& diagnostics) {
    ChunkColumn column;
    QUILL_TRY(decode_chunk_column_into(body, column, diagnostics));
    return column;
}

Status decode_chunk_column_into(std::span<const std::uint8_t> body, ChunkColumn& column, const LineSink& diagnostics) {
    PacketReader reader(body);
    const auto x = QUILL_TRY(reader.read_i32("chunk x"));
    const auto z = QUILL_TRY(reader.read_i32("chunk z"));

    auto root = reader.read_u8("nbt tag");
    if (!root) return fail(std::move(root.error()).context("heightmaps"));
    if (auto s = wire::skip_nbt(reader, *root); !s) return fail(std::move(s.error()).context("heightmaps"));

    const auto size = QUILL_TRY(reader.read_varint("data size"));
    if (size < 0) {
        return fail(Error(
            ErrorKind::Malformed, "chunk data",
            Error(ErrorKind::Malformed, fmt::format("negative size {} before offset {}", size, reader.position()))));
    }
    PacketReader sections(QUILL_TRY(reader.read_bytes(static_cast<std::size_t>(size), "chunk data")));

    column.x = x;
    column.z = z;
    // Sections already in the column are overwritten in place, so a caller decoding one column
    // after another keeps their storage instead of allocating it again.
    std::size_t count = 0;
    while (sections.left() >= 2) {
        if (count == MAX_SECTIONS) {
            column.sections.resize(count);
            return fail("too many sections");
        }
        // The sender's block count (two bytes are there); non-air blocks are counted locally.
        (void)sections.skip(2, "block count");
        if (count == column.sections.size()) column.sections.emplace_back();
        if (auto s = read_container(sections, ContainerKind::BlockStates, &column.sections[count]); !s) {
            diagnostics(fmt::format("blockstates parse: {}", s.error().message()));
            break;
        }
        if (auto s = read_container(sections, ContainerKind::Biomes, nullptr); !s) {
            diagnostics(fmt::format("biomes parse: {}", s.error().message()));
            break;
        }
        ++count;
    }
    column.sections.resize(count);
    return {};
}

}  // namespace quill::world
