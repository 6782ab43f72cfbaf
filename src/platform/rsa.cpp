#include "platform/rsa.hpp"

#include <openssl/rsa.h>

#include "platform/libcrypto.hpp"

namespace quill::platform {

namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { libcrypto().EVP_PKEY_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The message of OpenSSL's most recent error, with its queue cleared.
Error openssl_error(const char* fallback) {
    const LibCrypto& c = libcrypto();
    unsigned long code = c.ERR_get_error();
    c.ERR_clear_error();
    if (code == 0) return Error(fallback);
    char text[256];
    c.ERR_error_string_n(code, text, sizeof text);
    return Error(text);
}

}  // namespace

void RsaKeyPair::KeyFree::operator()(evp_pkey_st* key) const { libcrypto().EVP_PKEY_free(key); }

Result<std::vector<std::uint8_t>> rsa_encrypt_pkcs1(std::span<const std::uint8_t> public_key_der,
                                                    std::span<const std::uint8_t> data) {
    const LibCrypto& c = libcrypto();
    if (!c.load_error.empty()) return fail(c.load_error);
    const unsigned char* p = public_key_der.data();
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        c.d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())), c.EVP_PKEY_free);
    if (!key) return fail(openssl_error("invalid public key"));
    Ctx ctx(c.EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t out_len = 0;
    if (!ctx || c.EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        c.EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        c.EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa encryption failed"));
    }
    std::vector<std::uint8_t> out(out_len);
    if (c.EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa encryption failed"));
    }
    out.resize(out_len);
    return out;
}

Result<RsaKeyPair> RsaKeyPair::generate(unsigned bits) {
    const LibCrypto& c = libcrypto();
    if (!c.load_error.empty()) return fail(c.load_error);
    RsaKeyPair pair;
    pair.key_.reset(c.EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
    if (!pair.key_) return fail(openssl_error("rsa key generation failed"));
    int len = c.i2d_PUBKEY(pair.key_.get(), nullptr);
    if (len <= 0) return fail(openssl_error("rsa public key export failed"));
    pair.public_der_.resize(static_cast<std::size_t>(len));
    unsigned char* p = pair.public_der_.data();
    if (c.i2d_PUBKEY(pair.key_.get(), &p) != len) return fail(openssl_error("rsa public key export failed"));
    return pair;
}

Result<std::vector<std::uint8_t>> RsaKeyPair::decrypt_pkcs1(std::span<const std::uint8_t> data) const {
    const LibCrypto& c = libcrypto();  // loaded: the key came from it
    Ctx ctx(c.EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t out_len = 0;
    if (!ctx || c.EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        c.EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        c.EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa decryption failed"));
    }
    std::vector<std::uint8_t> out(out_len);
    if (c.EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa decryption failed"));
    }
    out.resize(out_len);
    return out;
}

}  // namespace quill::platform
