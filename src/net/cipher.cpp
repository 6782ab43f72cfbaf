#include "net/cipher.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/libcrypto.hpp"

namespace quill::net {

namespace {

using platform::libcrypto;

// Bytes decrypted per ECB call: their 16-byte input blocks and keystream (2 x 16 KiB) stay in
// the first-level cache.
constexpr std::size_t BATCH = 1024;

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

std::string openssl_error() {
    unsigned long code = libcrypto().ERR_get_error();
    if (code == 0) return "cipher setup failed";
    char text[256];
    libcrypto().ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Cannot fail for a correctly initialised context; continuing would corrupt data.
void update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, int length) {
    int out_len = 0;
    if (libcrypto().EVP_CipherUpdate(ctx, out, &out_len, in, length) != 1 || out_len != length) std::abort();
}

}  // namespace

Result<Cfb8> Cfb8::create(std::span<const std::uint8_t> key, Direction direction, Strategy strategy) {
    if (key.size() != 16) return fail("Invalid Length");
    if (const auto& c = libcrypto(); !c.load_error.empty()) return fail(c.load_error);
    EVP_CIPHER_CTX* ctx = libcrypto().EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return fail(openssl_error());
    Cfb8 cipher;
    cipher.ctx_ = ctx;
    cipher.batched_ = direction == Direction::Decrypt && strategy == Strategy::Batched;
    if (cipher.batched_) {
        // The keystream comes from encrypting the register, whichever way the data goes.
        if (libcrypto().EVP_EncryptInit_ex(ctx, libcrypto().EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
            libcrypto().EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
            return fail(openssl_error());
        }
        std::memcpy(cipher.shift_register_, key.data(), 16);
        cipher.blocks_.resize(BATCH * 16 * 2);
        return cipher;
    }
    int enc = direction == Direction::Encrypt ? 1 : 0;
    if (libcrypto().EVP_CipherInit_ex(ctx, libcrypto().EVP_aes_128_cfb8(), nullptr, key.data(), key.data(), enc) != 1) {
        return fail(openssl_error());
    }
    return cipher;
}

Cfb8::Cfb8(Cfb8&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), batched_(other.batched_), blocks_(std::move(other.blocks_)) {
    std::memcpy(shift_register_, other.shift_register_, 16);
}

Cfb8& Cfb8::operator=(Cfb8&& other) noexcept {
    if (this != &other) {
        if (ctx_ != nullptr) libcrypto().EVP_CIPHER_CTX_free(as_ctx(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
        batched_ = other.batched_;
        std::memcpy(shift_register_, other.shift_register_, 16);
        blocks_ = std::move(other.blocks_);
    }
    return *this;
}

Cfb8::~Cfb8() {
    if (ctx_ != nullptr) libcrypto().EVP_CIPHER_CTX_free(as_ctx(ctx_));
}

void Cfb8::apply(std::span<std::uint8_t> bytes) {
    if (batched_) {
        decrypt_batched(bytes);
    } else {
        apply_serial(bytes);
    }
}

void Cfb8::apply_serial(std::span<std::uint8_t> bytes) {
    // CFB8 is a stream mode: output length equals input length and in-place use is allowed.
    while (!bytes.empty()) {
        int chunk = bytes.size() > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(bytes.size());
        update(as_ctx(ctx_), bytes.data(), bytes.data(), chunk);
        bytes = bytes.subspan(static_cast<std::size_t>(chunk));
    }
}

void Cfb8::decrypt_batched(std::span<std::uint8_t> bytes) {
    std::uint8_t* blocks = blocks_.data();
    std::uint8_t* keystream = blocks + BATCH * 16;
    // The register followed by the batch's ciphertext: the block for byte i starts at i.
    std::uint8_t window[16 + BATCH];
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), BATCH);
        std::memcpy(window, shift_register_, 16);
        std::memcpy(window + 16, bytes.data(), n);
        for (std::size_t i = 0; i < n; ++i) std::memcpy(blocks + 16 * i, window + i, 16);
        update(as_ctx(ctx_), keystream, blocks, static_cast<int>(16 * n));
        std::memcpy(shift_register_, window + n, 16);
        for (std::size_t i = 0; i < n; ++i) bytes[i] ^= keystream[16 * i];
        bytes = bytes.subspan(n);
    }
}

}  // namespace quill::net
