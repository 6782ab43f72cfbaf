/*
 * Wraps libcrypto for hashing, randomness and hex text. One-shot SHA-1 and MD5 share one digest
 * template, and Sha1Stream holds an EVP digest context from construction to destruction for data
 * fed in pieces: update any number of times, then finish. Each libcrypto call is reached through
 * libcrypto_or_exit(). A failed call prints a message to standard error and aborts, so these
 * functions return a complete result or do not return.
 */
#include "platform/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/libcrypto.hpp"

namespace quill::platform {

namespace {

[[noreturn]] void digest_failed() {
    std::fputs("quill: digest failed\n", stderr);
    std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // The written length must equal N, so a digest of another size aborts instead of returning a
    // partly filled array.
    if (libcrypto_or_exit().EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        digest_failed();
    }
    return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> data) { return digest<20>(libcrypto_or_exit().EVP_sha1(), data); }

Sha1Stream::Sha1Stream() : context_(libcrypto_or_exit().EVP_MD_CTX_new()) {
    const LibCrypto& api = libcrypto_or_exit();
    if (context_ == nullptr ||
        api.EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), api.EVP_sha1(), nullptr) != 1) {
        digest_failed();
    }
}

Sha1Stream::~Sha1Stream() { libcrypto_or_exit().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha1Stream::update(std::span<const std::uint8_t> data) {
    if (libcrypto_or_exit().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) {
        digest_failed();
    }
}

Sha1Digest Sha1Stream::finish() {
    Sha1Digest out{};
    unsigned int len = 0;
    if (libcrypto_or_exit().EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &len) != 1 ||
        len != out.size()) {
        digest_failed();
    }
    return out;
}

Md5Digest md5(std::span<const std::uint8_t> data) { return digest<16>(libcrypto_or_exit().EVP_md5(), data); }

void random_bytes(std::span<std::uint8_t> out) {
    if (libcrypto_or_exit().RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("quill: no secure random source\n", stderr);
        std::abort();
    }
}

std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // High nibble first: byte 0x3c becomes "3c".
    for (auto b : data) {
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

}  // namespace quill::platform
