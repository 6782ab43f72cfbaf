#include "net/cipher.hpp"

#include <climits>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace quill::net {

namespace {

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

std::string openssl_error() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "cipher setup failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

Result<Cfb8> Cfb8::create(std::span<const std::uint8_t> key, Direction direction) {
    if (key.size() != 16) return fail("Invalid Length");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return fail(openssl_error());
    Cfb8 cipher(ctx);
    int enc = direction == Direction::Encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_cfb8(), nullptr, key.data(), key.data(), enc) != 1) {
        return fail(openssl_error());
    }
    return cipher;
}

Cfb8& Cfb8::operator=(Cfb8&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(as_ctx(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

Cfb8::~Cfb8() { EVP_CIPHER_CTX_free(as_ctx(ctx_)); }

void Cfb8::apply(std::span<std::uint8_t> bytes) {
    // CFB8 is a stream mode: output length equals input length and in-place use is allowed.
    while (!bytes.empty()) {
        int chunk = bytes.size() > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(bytes.size());
        int out_len = 0;
        if (EVP_CipherUpdate(as_ctx(ctx_), bytes.data(), &out_len, bytes.data(), chunk) != 1 || out_len != chunk) {
            // Cannot happen for a correctly initialised stream mode; continuing would corrupt data.
            std::abort();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(chunk));
    }
}

}  // namespace quill::net
