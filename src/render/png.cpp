/*
 * Encodes a Screenshot as PNG bytes and writes them to a file. encode_png drops each pixel's
 * alpha, starts every row with filter byte 0, deflates the rows with zlib at level 6 and wraps
 * them in IHDR, IDAT and IEND chunks built by put_chunk. write_png encodes, then hands the bytes
 * to an atomic file write, adding the path to either failure.
 */
#include "render/png.hpp"

#include <zlib.h>

#include <array>
#include <string_view>

#include "platform/fs.hpp"

namespace quill::render {
namespace {

// Appends v most significant byte first, as PNG stores lengths and sizes; 258 becomes 00 00 01 02.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// Length, type, data, and the CRC-32 of type and data.
void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // Remembering where the type starts lets one checksum run over type and data once both are
    // appended, while the length field stays outside it.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
    put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const Screenshot& picture) {
    // Done in 64 bits so width times height cannot wrap before the size check; a 2 x 3 picture
    // must carry exactly 24 RGBA bytes.
    const std::uint64_t pixels = static_cast<std::uint64_t>(picture.width) * picture.height;
    if (pixels == 0 || picture.rgba.size() != pixels * 4) return fail("empty or inconsistent picture");

    // Each row: filter type 0 (none), then the RGB bytes.
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(picture.height) * (1 + picture.width * 3U));
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        raw.push_back(0);
        const std::uint8_t* row = picture.rgba.data() + static_cast<std::size_t>(y) * picture.width * 4;
        for (std::uint32_t x = 0; x < picture.width; ++x) raw.insert(raw.end(), row + x * 4, row + x * 4 + 3);
    }
    // compressBound is the most zlib can produce, so compress2 always has room; the vector is then
    // cut to the size compress2 reports back.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
        return fail("compress picture");
    }
    packed.resize(packed_size);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put_u32(header, picture.width);
    put_u32(header, picture.height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filters, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

Status write_png(const std::filesystem::path& path, const Screenshot& picture) {
    auto png = encode_png(picture);
    if (!png) return wrap(std::move(png.error()), "write {}", path.string());
    if (auto written = platform::write_file_atomic(path, *png); !written) {
        return wrap(std::move(written.error()), "write {}", path.string());
    }
    return {};
}

}  // namespace quill::render
