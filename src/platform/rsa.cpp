#include "platform/rsa.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace quill::platform {

namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The message of OpenSSL's most recent error, with its queue cleared.
Error openssl_error(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error(text);
}

}  // namespace

void RsaKeyPair::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<std::vector<std::uint8_t>> rsa_encrypt_pkcs1(std::span<const std::uint8_t> public_key_der,
                                                     std::span<const std::uint8_t> data) {
    const unsigned char* p = public_key_der.data();
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())), EVP_PKEY_free);
    if (!key) return fail(openssl_error("invalid public key"));
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t out_len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa encryption failed"));
    }
    std::vector<std::uint8_t> out(out_len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa encryption failed"));
    }
    out.resize(out_len);
    return out;
}

Result<RsaKeyPair> RsaKeyPair::generate(unsigned bits) {
    RsaKeyPair pair;
    pair.key_.reset(EVP_RSA_gen(bits));
    if (!pair.key_) return fail(openssl_error("rsa key generation failed"));
    int len = i2d_PUBKEY(pair.key_.get(), nullptr);
    if (len <= 0) return fail(openssl_error("rsa public key export failed"));
    pair.public_der_.resize(static_cast<std::size_t>(len));
    unsigned char* p = pair.public_der_.data();
    if (i2d_PUBKEY(pair.key_.get(), &p) != len) return fail(openssl_error("rsa public key export failed"));
    return pair;
}

Result<std::vector<std::uint8_t>> RsaKeyPair::decrypt_pkcs1(std::span<const std::uint8_t> data) const {
    Ctx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t out_len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa decryption failed"));
    }
    std::vector<std::uint8_t> out(out_len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa decryption failed"));
    }
    out.resize(out_len);
    return out;
}

}  // namespace quill::platform
