#include "platform/rsa.hpp"

#include <openssl/rsa.h>

#include "platform/base64.hpp"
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

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { libcrypto().EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

}  // namespace

Result<std::vector<std::uint8_t>> rsa_sign_sha256(std::span<const std::uint8_t> private_key_der,
                                                  std::span<const std::uint8_t> data) {
    const LibCrypto& c = libcrypto();
    if (!c.load_error.empty()) return fail(c.load_error);
    const unsigned char* p = private_key_der.data();
    Key key(c.d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_key_der.size())), c.EVP_PKEY_free);
    if (!key) return fail(openssl_error("invalid private key"));
    MdCtx ctx(c.EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || c.EVP_DigestSignInit(ctx.get(), nullptr, c.EVP_sha256(), nullptr, key.get()) != 1 ||
        c.EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa signing failed"));
    }
    std::vector<std::uint8_t> signature(len);
    if (c.EVP_DigestSign(ctx.get(), signature.data(), &len, data.data(), data.size()) != 1) {
        return fail(openssl_error("rsa signing failed"));
    }
    signature.resize(len);
    return signature;
}

Result<bool> rsa_verify_sha256(std::span<const std::uint8_t> public_key_der, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature) {
    const LibCrypto& c = libcrypto();
    if (!c.load_error.empty()) return fail(c.load_error);
    const unsigned char* p = public_key_der.data();
    Key key(c.d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())), c.EVP_PKEY_free);
    if (!key) return fail(openssl_error("invalid public key"));
    MdCtx ctx(c.EVP_MD_CTX_new());
    if (!ctx || c.EVP_DigestVerifyInit(ctx.get(), nullptr, c.EVP_sha256(), nullptr, key.get()) != 1) {
        return fail(openssl_error("rsa verification failed"));
    }
    const int verified = c.EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
    c.ERR_clear_error();
    return verified == 1;
}

Result<std::vector<std::uint8_t>> pem_der(std::string_view pem) {
    const auto begin = pem.find("-----BEGIN ");
    const auto body = begin == std::string_view::npos ? begin : pem.find('\n', begin);
    const auto end = pem.find("-----END ");
    if (body == std::string_view::npos || end == std::string_view::npos || end < body) {
        return fail(ErrorKind::Malformed, "not a PEM block");
    }
    std::string base64;
    for (char ch : pem.substr(body, end - body)) {
        if (ch != '\n' && ch != '\r' && ch != ' ') base64 += ch;
    }
    auto der = base64_decode(base64);
    if (!der) return wrap(der.error(), "PEM body");
    return der;
}

Result<std::vector<std::uint8_t>> RsaKeyPair::private_key_der() const {
    const LibCrypto& c = libcrypto();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> info(c.EVP_PKEY2PKCS8(key_.get()),
                                                                              c.PKCS8_PRIV_KEY_INFO_free);
    if (!info) return fail(openssl_error("rsa private key export failed"));
    const int len = c.i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (len <= 0) return fail(openssl_error("rsa private key export failed"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (c.i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != len) return fail(openssl_error("rsa private key export failed"));
    return der;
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
