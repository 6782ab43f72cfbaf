/*
 * Checks encode_png and write_png, which turn a Screenshot of width, height and RGBA bytes into
 * PNG bytes or a file. A PNG holds the eight-byte signature, then IHDR, IDAT and IEND chunks, each
 * with a big-endian length, a type, its data and a CRC-32 over type and data. The chunk walk below
 * checks every CRC with zlib's crc32, and uncompress inflates the IDAT data so each row of RGB
 * bytes can be compared after its filter byte.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include "render/png.hpp"
#include "support/temp_dir.hpp"

namespace {

using quill::render::encode_png;
using quill::render::Screenshot;

// Reads four bytes as a big-endian value, the byte order PNG uses for lengths and CRCs.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(Png, ChunksCarryTheSizeAndRowsOfRgb) {
    // 3 x 2: red, green, blue / white, black, grey; alpha is dropped.
    const Screenshot picture{
        3, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 9, 0, 0, 0, 255, 128, 128, 128, 0}};
    const auto png = encode_png(picture);
    ASSERT_TRUE(png.has_value());
    const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));

    // Walk the chunks, checking each CRC over type and data.
    std::size_t at = 8;
    std::vector<std::string> types;
    std::vector<std::uint8_t> header, idat;
    // Each chunk has 12 bytes of framing: length, type and CRC.
    while (at + 12 <= png->size()) {
        const std::uint32_t length = be32(*png, at);
        ASSERT_LE(at + 12 + length, png->size());
        const std::string type(png->begin() + static_cast<long>(at) + 4, png->begin() + static_cast<long>(at) + 8);
        const uLong crc = crc32(0L, png->data() + at + 4, 4 + length);
        EXPECT_EQ(be32(*png, at + 8 + length), crc) << type;
        const std::vector<std::uint8_t> data(png->begin() + static_cast<long>(at) + 8,
                                             png->begin() + static_cast<long>(at + 8 + length));
        if (type == "IHDR") header = data;
        // IDAT data may be split over several chunks, so the pieces are joined before inflating.
        if (type == "IDAT") idat.insert(idat.end(), data.begin(), data.end());
        types.push_back(type);
        at += 12 + length;
    }
    EXPECT_EQ(at, png->size());
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Width 3 and height 2 as 32-bit big-endian values, then bit depth 8, colour type 2 for RGB,
    // and zero compression, filter and interlace methods.
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0, 0, 0, 3, 0, 0, 0, 2, 8, 2, 0, 0, 0}));

    // Each row is one filter byte plus three pixels of three bytes, so two rows make 2 * 10 = 20
    // bytes.
    std::vector<std::uint8_t> rows(2 * (1 + 9));
    uLongf rows_size = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &rows_size, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(rows_size, rows.size());
    // Each row starts with filter type 0, so the RGB bytes follow unchanged.
    EXPECT_EQ(rows, (std::vector<std::uint8_t>{0, 255, 0,   0,   0, 255, 0, 0,   0,   255,
                                               0, 255, 255, 255, 0, 0,   0, 128, 128, 128}));
}

TEST(Png, RefusesAnEmptyOrShortPicture) {
    EXPECT_FALSE(encode_png(Screenshot{}).has_value());
    // 15 bytes is one short of the 2 * 2 * 4 = 16 that an RGBA picture of this size needs.
    EXPECT_FALSE(encode_png(Screenshot{2, 2, std::vector<std::uint8_t>(15)}).has_value());
}

TEST(Png, WriteFailureNamesThePath) {
    quill::test::TempDir dir;
    const auto path = dir / "missing" / "shot.png";
    // The parent directory does not exist, so the write fails and the error message must carry the
    // whole path.
    const auto written = quill::render::write_png(path, Screenshot{1, 1, {1, 2, 3, 4}});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "write " + path.string());
}

}  // namespace
