/*
 * Tests the zip reader used for jar files: Archive::open finds the central directory, entry gives
 * an entry's decoded name and declared sizes, and read, read_text and stream return its data. That
 * data is checked against the CRC-32, the declared size and a Budget limiting each entry, the
 * whole archive and the compression ratio. Archives come from write_zip and are then damaged by
 * rewriting header bytes in place at zip format field offsets, or are built by hand as in
 * zip64_archive. Failures are expected to name the open stage or the entry.
 */
#include "platform/zip.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fixtures/zip_writer.hpp"
#include "support/temp_dir.hpp"

namespace quill::platform::zip {
namespace {

using test::TempDir;
using fixtures::write_zip;

// Rewrites bytes of the last central directory header ("PK\1\2") or the first local header
// ("PK\3\4") of an archive.
void patch_header(const std::filesystem::path& path, std::string_view signature, std::size_t offset,
                  std::string_view bytes) {
    std::string data;
    {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The third signature byte is 1 only for central headers: those are searched from the end so
    // the last entry's header is patched, local headers from the start so the first one is.
    auto at = signature[2] == 1 ? data.rfind(signature) : data.find(signature);
    ASSERT_NE(at, std::string::npos);
    // Overwrites in place, so the file keeps its length and every other offset stays valid.
    data.replace(at + offset, bytes.size(), bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

constexpr std::string_view CENTRAL("PK\x01\x02", 4);
constexpr std::string_view LOCAL("PK\x03\x04", 4);

// Packs the low `bytes` bytes of v least significant first, so le(45, 2) is the two bytes 0x2D,
// 0x00.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// One stored entry whose sizes and offset live only in ZIP64 records, behind `stub` bytes.
std::string zip64_archive(std::string_view stub, std::string_view name, std::string_view data) {
    const std::uint32_t crc = 0x3610A686;  // CRC-32 of "hello"
    // Version 45 and the 0xFFFFFFFF sizes send the reader to the ZIP64 extra field (id 1) after
    // the name; its length 20 covers the 4-byte id and length plus two 8-byte sizes.
    std::string local = std::string(LOCAL) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                        le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) + le(20, 2) + std::string(name) +
                        le(1, 2) + le(16, 2) + le(data.size(), 8) + le(data.size(), 8);
    // The central extra field is 28 bytes: id, length 24 and three 8-byte values, the two sizes
    // and the local header offset, which replaces the 0xFFFFFFFF offset field and is 0, counted
    // from the archive's start, not the file's.
    std::string central = std::string(CENTRAL) + le(45, 2) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                          le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) + le(28, 2) + le(0, 2) + le(0, 2) +
                          le(0, 2) + le(0, 4) + le(0xFFFFFFFF, 4) + std::string(name) + le(1, 2) + le(24, 2) +
                          le(data.size(), 8) + le(data.size(), 8) + le(0, 8);
    std::uint64_t central_at = local.size() + data.size();
    std::uint64_t record_at = central_at + central.size();
    // The ZIP64 end record: 44 is its length after the size field, then versions, disk numbers,
    // one entry on this disk and in all, and the central directory's size and start, again counted
    // without the stub.
    std::string record = "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(1, 8) + le(1, 8) +
                         le(central.size(), 8) + le(central_at, 8);
    // Unlike the offsets above, the locator's pointer to the ZIP64 record includes the stub, so a
    // reader facing a stub has to reconcile the two.
    std::string locator = "PK\x06\x07" + le(0, 4) + le(stub.size() + record_at, 8) + le(1, 4);
    // The classic end record holds only all-ones counts, size and offset, which send the reader to
    // the ZIP64 records, and a zero comment length.
    std::string end = "PK\x05\x06" + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
                      le(0xFFFFFFFF, 4) + le(0, 2);
    return std::string(stub) + local + std::string(data) + central + record + locator + end;
}

TEST(ZipNames, DecodeUtf8OrCodePage437) {
    struct Case {
        const char* name;
        std::string raw;
        std::string want;
    };
    // A name that isn't strict UTF-8 is decoded whole as code page 437, so the bytes of an
    // overlong, surrogate or truncated form each become separate characters rather than one.
    const Case cases[] = {
        {"ascii", "assets/a.json", "assets/a.json"},
        {"valid utf-8 kept", "lang/\xE4\xB8\xAD.json", "lang/\xE4\xB8\xAD.json"},
        {"cp437 letters", "caf\x82 \x81\x9A", "caf\xC3\xA9 \xC3\xBC\xC3\x9C"},
        {"cp437 first and last", "\x80\xFF", "\xC3\x87\xC2\xA0"},
        {"cp437 box drawing and greek", "\xC9\xE1\xE0", "\xE2\x95\x94\xC3\x9F\xCE\xB1"},
        {"overlong utf-8 is not utf-8", "\xC0\xAF", "\xE2\x94\x94\xC2\xBB"},
        {"surrogate is not utf-8", "\xED\xA0\x80", "\xCF\x86\xC3\xA1\xC3\x87"},
        {"truncated sequence", "a\xE4\xB8", "a\xCE\xA3\xE2\x95\x95"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_name(c.raw), c.want);
    }
    // A trailing slash or backslash marks a directory.
    EXPECT_TRUE(is_directory_name("assets/"));
    EXPECT_TRUE(is_directory_name("assets\\"));
    EXPECT_FALSE(is_directory_name("assets/a"));
}

TEST(ZipArchive, ListsEntriesAndReadsStoredAndDeflated) {
    TempDir dir;
    auto jar = dir / "a.jar";
    std::string big(100000, 'x');
    // The third field picks deflate (true) or stored (false); entry 0 is a directory with no data.
    write_zip(jar, {{"assets/", ""},
                    {"assets/big.txt", big, true},
                    {"stored.bin", std::string("\x00\x01\xFF", 3), false},
                    {"caf\x82.txt", "hi"}});
    auto archive = Archive::open(jar);
    ASSERT_TRUE(archive) << archive.error().error.message();
    ASSERT_EQ(archive->size(), 4u);

    auto e0 = archive->entry(0);
    ASSERT_TRUE(e0);
    EXPECT_TRUE(e0->is_directory());
    auto e3 = archive->entry(3);
    ASSERT_TRUE(e3);
    // raw_name keeps the stored bytes, while name holds their code page 437 decoding.
    EXPECT_EQ(e3->raw_name(), "caf\x82.txt");
    EXPECT_EQ(e3->name, "caf\xC3\xA9.txt");
    EXPECT_EQ(archive->entry(1)->uncompressed_size, big.size());

    EXPECT_EQ(archive->read(1).value(), big);
    EXPECT_EQ(archive->read(2).value(), std::string("\x00\x01\xFF", 3));
    EXPECT_EQ(archive->read(0).value(), "");
    // Reads in any order: the reader goes back to each entry by its position.
    EXPECT_EQ(archive->read(3).value(), "hi");
    EXPECT_EQ(archive->read(1).value(), big);

    // read_text adds a UTF-8 check on top of read, and its error names the entry.
    auto not_text = archive->read_text(2);
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().message(), "entry stored.bin is not valid UTF-8");
    // An index equal to size() is an error, not an out-of-range access.
    EXPECT_FALSE(archive->entry(4));
}

TEST(ZipArchive, OpenFailuresSayWhichStage) {
    TempDir dir;
    auto missing = Archive::open(dir / "missing.jar");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, OpenStage::file);
    EXPECT_EQ(missing.error().error.message(), "No such file or directory");

    auto directory = Archive::open(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().stage, OpenStage::file);
    EXPECT_EQ(directory.error().error.message(), "Is a directory");

    // Empty, non-zip and P-filled files all open as files and then fail at the archive stage with
    // one generic message.
    for (std::string content : {std::string(), std::string("not a zip at all"), std::string(100, 'P')}) {
        auto path = dir.write("bad.jar", content);
        auto bad = Archive::open(path);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().stage, OpenStage::archive);
        EXPECT_EQ(bad.error().error.message(), "not a zip archive");
    }

    // An archive with no entries is fine.
    auto empty = dir / "empty.jar";
    write_zip(empty, {});
    auto opened = Archive::open(empty);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 0u);
}

TEST(ZipArchive, DamagedDataFailsTheRead) {
    TempDir dir;
    auto jar = dir / "a.jar";
    write_zip(jar, {{"ok.txt", "fine"}, {"data.txt", "hello stored world", false}});
    // Changes stored bytes without touching any header, so only the CRC-32 check can catch it, and
    // the undamaged first entry still reads.
    fixtures::patch_bytes(jar, "hello stored world", "hello STORED world");
    auto archive = Archive::open(jar);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->read(0).value(), "fine");
    auto read = archive->read(1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "CRC-32 mismatch in data.txt");
}

TEST(ZipArchive, ReadsZip64RecordsAndArchivesBehindAStub) {
    TempDir dir;
    auto plain = dir / "plain.jar";
    write_zip(plain, {{"a.txt", "alpha"}, {"b.bin", "beta", false}});
    std::string bytes;
    {
        std::ifstream in(plain, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A shell launcher in front of the archive shifts every absolute position by its length.
    const std::string stub = "#!/bin/sh\nexec java -jar \"$0\"\n";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const Case cases[] = {
        {"zip64", zip64_archive("", "z.txt", "hello"), {{"z.txt", "hello"}}},
        {"zip64 behind a stub", zip64_archive(stub, "z.txt", "hello"), {{"z.txt", "hello"}}},
        {"plain behind a stub", stub + bytes, {{"a.txt", "alpha"}, {"b.bin", "beta"}}},
        {"with a comment",
         bytes.substr(0, bytes.size() - 2) + le(7, 2) + "comment",
         {{"a.txt", "alpha"}, {"b.bin", "beta"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = Archive::open(dir.write("case.jar", c.content));
        ASSERT_TRUE(archive) << archive.error().error.message();
        ASSERT_EQ(archive->size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(archive->entry(i)->name, c.entries[i].first);
            EXPECT_EQ(archive->entry(i)->uncompressed_size, c.entries[i].second.size());
            auto read = archive->read(i);
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, c.entries[i].second);
        }
    }
}

TEST(ZipArchive, DataThatBreaksItsHeadersFailsTheRead) {
    TempDir dir;
    struct Patch {
        std::string_view signature;
        std::size_t offset;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        std::string error;
    };
    // Central header offsets: 8 flags, 10 method, 20 and 24 compressed and uncompressed sizes, 42
    // local header offset; in the local header 6, 8, 18 and 22 hold the same four fields, and 30 +
    // 5 skips the fixed header and the name a.bin to reach the data.
    const Case cases[] = {
        // The stream goes on past the declared size: the read stops there, not at the budget.
        {"longer than declared",
         {{CENTRAL, 24, le(10, 4)}, {LOCAL, 22, le(10, 4)}},
         "size mismatch in a.bin: expected 10 bytes, found more"},
        {"compressed size past the end",
         {{CENTRAL, 20, le(0xFFFFF0, 4)}, {LOCAL, 18, le(0xFFFFF0, 4)}},
         "damaged data in a.bin"},
        {"unknown method", {{CENTRAL, 10, le(12, 2)}, {LOCAL, 8, le(12, 2)}}, "cannot open entry a.bin"},
        {"encrypted", {{CENTRAL, 8, le(1, 2)}, {LOCAL, 6, le(1, 2)}}, "cannot open entry a.bin"},
        {"local header elsewhere", {{CENTRAL, 42, le(7, 4)}}, "cannot open entry a.bin"},
        {"not deflate", {{LOCAL, 30 + 5, std::string(4, '\xFF')}}, "damaged data in a.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jar = dir / "a.jar";
        // 300000 repeated bytes deflate to a small stream, so a read that ran to the end would
        // inflate far more than the 65536 allowed below.
        write_zip(jar, {{"a.bin", std::string(300000, 'x'), true}});
        for (const auto& p : c.patches) patch_header(jar, p.signature, p.offset, p.bytes);
        auto archive = Archive::open(jar);
        ASSERT_TRUE(archive) << archive.error().error.message();
        auto read = archive->read(0);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.error);
        // Every failure must stop early: the archive's count of inflated bytes stays at or under
        // 64 KiB.
        EXPECT_LE(archive->inflated(), 65536u);
    }
}

TEST(ZipArchive, BrokenEntryHeaderFailsThatEntryOnly) {
    TempDir dir;
    auto jar = dir / "a.jar";
    write_zip(jar, {{"first.txt", "1"}, {"second.txt", "2"}});
    // Damages the signature of the last central header, the second entry's; opening still succeeds
    // with both entries counted, and only index 1 fails.
    patch_header(jar, CENTRAL, 0, "PK\x01\x09");
    auto archive = Archive::open(jar);
    ASSERT_TRUE(archive) << archive.error().error.message();
    EXPECT_EQ(archive->size(), 2u);
    EXPECT_TRUE(archive->entry(0));
    auto second = archive->entry(1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "bad zip entry header at index 1");
    EXPECT_FALSE(archive->read(1));
}

TEST(ZipArchive, DeclaredSizesAreChecked) {
    TempDir dir;
    auto huge = dir / "huge.jar";
    write_zip(huge, {{"huge.bin", "tiny", false}});
    patch_header(huge, CENTRAL, 24, std::string_view("\x00\x00\x00\x7F", 4));  // 2 GiB declared
    auto archive = Archive::open(huge);
    ASSERT_TRUE(archive);
    auto read = archive->read(0);
    ASSERT_FALSE(read);
    // With the default Budget the per-entry limit is 4 MiB, and the declared size is enough to
    // refuse this entry, which holds only 4 bytes.
    EXPECT_EQ(read.error().message(), "entry huge.bin is larger than 4 MiB");

    auto longer = dir / "longer.jar";
    write_zip(longer, {{"short.bin", "four", true}});
    // Local and central headers agree on 5 bytes, but the data inflates to 4.
    patch_header(longer, CENTRAL, 24, std::string_view("\x05\x00\x00\x00", 4));
    patch_header(longer, LOCAL, 22, std::string_view("\x05\x00\x00\x00", 4));
    auto other = Archive::open(longer);
    ASSERT_TRUE(other);
    auto short_read = other->read(0);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().message(), "size mismatch in short.bin: expected 5 bytes, found 4");

    // Headers that disagree are the library's coherence check.
    patch_header(longer, LOCAL, 22, std::string_view("\x06\x00\x00\x00", 4));
    auto incoherent = Archive::open(longer);
    ASSERT_TRUE(incoherent);
    // The local header now says 6 against the central 5, and the read fails with the generic open
    // error rather than a size mismatch.
    EXPECT_EQ(incoherent->read(0).error().message(), "cannot open entry short.bin");
}

TEST(ZipBudget, LimitsNameTheEntry) {
    TempDir dir;
    auto bombs = dir / "bombs.jar";
    // Entries of 1, 5 and 8 MiB, each one repeated byte.
    fixtures::write_bomb_zip(bombs, {{"small.txt", MiB, ' '}, {"five.txt", 5 * MiB, ' '}, {"eight.txt", 8 * MiB, 'x'}});
    auto stored = dir / "stored.jar";
    std::string three(3 * MiB, 'q');
    write_zip(stored, {{"a.bin", three, false}, {"b.bin", three, false}, {"c.bin", three, false}});

    struct Case {
        const char* name;
        std::filesystem::path jar;
        Budget budget;
        std::vector<std::size_t> reads;  // all succeed but the last, which fails with `error`
        std::string error;
    };
    // Worked totals: in the stored archive each read adds 3 MiB, so a and b reach 6 MiB and c
    // would reach 9, past a 6 MiB total; reading a three times reaches 9 against 7 on the third
    // read, since rereads count.
    const Case cases[] = {
        {"one entry over its limit", bombs, {}, {0, 1}, "entry five.txt is larger than 4 MiB"},
        {"ratio past the first MiB",
         bombs,
         {.entry = 64 * MiB, .total = 256 * MiB},
         {0, 2},
         "entry eight.txt inflates more than 200 times its compressed size"},
        {"total over several entries",
         stored,
         {.entry = 4 * MiB, .total = 6 * MiB},
         {0, 1, 2},
         "archive inflates past 6 MiB at entry c.bin"},
        {"total counts rereads",
         stored,
         {.entry = 4 * MiB, .total = 7 * MiB},
         {0, 0, 0},
         "archive inflates past 7 MiB at entry a.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = Archive::open(c.jar, c.budget);
        ASSERT_TRUE(archive);
        for (std::size_t i = 0; i + 1 < c.reads.size(); ++i) {
            auto read = archive->read(c.reads[i]);
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->size(), archive->entry(c.reads[i])->uncompressed_size);
        }
        auto last = archive->read(c.reads.back());
        ASSERT_FALSE(last);
        EXPECT_EQ(last.error().message(), c.error);
    }
}

TEST(ZipBudget, StreamHandsOverPiecesAndStopsAtASinkError) {
    TempDir dir;
    auto jar = dir / "a.jar";
    write_zip(jar, {{"big.txt", std::string(3 * MiB + 5, 'z'), false}});
    // The 3 MiB + 5 entry fits the 4 MiB entry limit, so only the sink decides how the stream
    // ends.
    auto archive = Archive::open(jar, {.entry = 4 * MiB, .total = 8 * MiB});
    ASSERT_TRUE(archive);

    std::uint64_t total = 0;
    std::size_t pieces = 0;
    bool only_fill = true;
    // The sink sees the data in more than one piece, each only fill bytes, and an empty Status
    // lets the stream go on.
    auto streamed = archive->stream(0, [&](std::string_view piece) -> Status {
        total += piece.size();
        ++pieces;
        only_fill = only_fill && piece.find_first_not_of('z') == std::string_view::npos;
        return {};
    });
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(total, 3 * MiB + 5);
    EXPECT_GT(pieces, 1u);
    EXPECT_TRUE(only_fill);

    std::size_t calls = 0;
    // A sink error ends the stream after that first piece and comes back unchanged as the stream's
    // error.
    auto stopped = archive->stream(0, [&](std::string_view) -> Status {
        ++calls;
        return fail("disk full");
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "disk full");
    EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace quill::platform::zip
