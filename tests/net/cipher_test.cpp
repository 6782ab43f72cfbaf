/*
 * Tests Cfb8, a cipher that carries a register from one apply call to the next, so a stream can be
 * processed in arbitrary pieces. Every cipher is built by make from the same 16-byte key. Data is
 * then fed through apply_in_pieces at cut points chosen by random_cuts. The checks are that
 * Batched decryption matches Serial decryption byte for byte, that it undoes encryption, and that
 * the register stays with a moved object. Keys of any other length are rejected by create.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "net/cipher.hpp"

namespace quill::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Direction = Cfb8::Direction;
using Strategy = Cfb8::Strategy;

const Bytes KEY = {0x3C, 0x11, 0xA0, 0x5E, 0x72, 0x09, 0xFF, 0x00, 0x81, 0x4D, 0x6B, 0x2A, 0x90, 0xC3, 0x17, 0xE8};

// Every cipher starts from the same key, so separately built instances can be compared directly.
Cfb8 make(Direction direction, Strategy strategy) {
    auto cipher = Cfb8::create(KEY, direction, strategy);
    EXPECT_TRUE(cipher.has_value());
    return std::move(*cipher);
}

// Applies the cipher to `data` in pieces ending at the given offsets (then the rest).
Bytes apply_in_pieces(Cfb8& cipher, Bytes data, const std::vector<std::size_t>& cuts) {
    // apply transforms the span in place, so data is taken by value and the transformed copy is
    // returned.
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        // Cuts must be sorted and no larger than data.size(). Repeated cuts produce empty pieces,
        // which apply has to accept.
        cipher.apply(std::span(data).subspan(start, cut - start));
        start = cut;
    }
    cipher.apply(std::span(data).subspan(start));
    return data;
}

std::vector<std::size_t> random_cuts(std::size_t size, std::mt19937& rng) {
    std::vector<std::size_t> cuts;
    // Between zero and eleven cuts, each from 0 to size inclusive, so pieces can be empty or cover
    // everything. For size 0 every cut is 0.
    const std::size_t count = rng() % 12;
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(size == 0 ? 0 : rng() % (size + 1));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

TEST(Cfb8, BatchedDecryptionMatchesTheSerialReferenceByteForByte) {
    // A fixed seed keeps the random data and cut points the same on every run.
    std::mt19937 rng(2024);
    // Sizes on either side of 16 and of 1024, plus zero and one large odd size.
    for (std::size_t size : {0, 1, 15, 16, 17, 1023, 1024, 1025, 4096, 70001}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", round " << round);
            Bytes ciphertext(size);
            for (auto& b : ciphertext) b = static_cast<std::uint8_t>(rng());
            Cfb8 serial = make(Direction::Decrypt, Strategy::Serial);
            Cfb8 batched = make(Direction::Decrypt, Strategy::Batched);
            // Each side cut at its own random points: the register must carry over exactly.
            const Bytes want = apply_in_pieces(serial, ciphertext, random_cuts(size, rng));
            const Bytes got = apply_in_pieces(batched, ciphertext, random_cuts(size, rng));
            ASSERT_EQ(got, want);
        }
    }
}

TEST(Cfb8, BatchedDecryptionUndoesSerialEncryption) {
    std::mt19937 rng(7);
    Bytes plain(50000);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng() % 7);  // repetitive, like game data
    Cfb8 writer = make(Direction::Encrypt, Strategy::Batched);       // encryption stays serial
    const Bytes sealed = apply_in_pieces(writer, plain, random_cuts(plain.size(), rng));
    EXPECT_NE(sealed, plain);
    Cfb8 reader = make(Direction::Decrypt, Strategy::Batched);
    EXPECT_EQ(apply_in_pieces(reader, sealed, random_cuts(plain.size(), rng)), plain);

    // A moved-from cipher's register travels with it.
    Cfb8 first = make(Direction::Decrypt, Strategy::Batched);
    // Splits the ciphertext after 100 bytes so the move happens in the middle of the stream.
    Bytes head(sealed.begin(), sealed.begin() + 100), tail(sealed.begin() + 100, sealed.end());
    first.apply(head);
    Cfb8 moved = std::move(first);
    moved.apply(tail);
    // Both halves match plain only if the moved-to cipher carried on from the register left by the
    // first 100 bytes.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), plain.begin()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), plain.begin() + 100));
}

// 0, 15, 17 and 32 bytes all fail with the same message under both strategies. Only 16-byte keys
// are accepted elsewhere in these tests.
TEST(Cfb8, KeysOfOtherLengthsAreRejected) {
    for (auto strategy : {Strategy::Batched, Strategy::Serial}) {
        for (std::size_t size : {0, 15, 17, 32}) {
            auto cipher = Cfb8::create(Bytes(size, 1), Direction::Decrypt, strategy);
            ASSERT_FALSE(cipher.has_value());
            EXPECT_EQ(cipher.error().message(), "Invalid Length");
        }
    }
}

}  // namespace
}  // namespace quill::net
