#pragma once

// OpenSSL's libcrypto, loaded on first use rather than at start-up: commands that never hash,
// sign in or go online (index, registry, mods, servers list) then do not pay for mapping and
// relocating it. The pointer types come from the headers, so they cannot drift from them.

#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace quill::platform {

struct LibCrypto {
// clang-format off
#define QUILL_LIBCRYPTO_FUNCTIONS(X)                                                                            \
    X(ERR_get_error) X(ERR_clear_error) X(ERR_error_string_n) X(RAND_bytes) X(EVP_Digest) X(EVP_sha1) X(EVP_md5) \
    X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_set_padding) X(EVP_CipherInit_ex)                \
    X(EVP_EncryptInit_ex) X(EVP_CipherUpdate) X(EVP_aes_128_cfb8) X(EVP_aes_128_ecb) X(EVP_PKEY_free)             \
    X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_free) X(EVP_PKEY_encrypt_init) X(EVP_PKEY_encrypt)                        \
    X(EVP_PKEY_decrypt_init) X(EVP_PKEY_decrypt) X(EVP_PKEY_CTX_set_rsa_padding) X(EVP_PKEY_Q_keygen)           \
    X(d2i_PUBKEY) X(i2d_PUBKEY) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestInit_ex)                     \
    X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(EVP_sha256) X(EVP_DigestSignInit) X(EVP_DigestSign)         \
    X(EVP_DigestVerifyInit) X(EVP_DigestVerify) X(d2i_AutoPrivateKey) X(EVP_PKEY2PKCS8)                         \
    X(i2d_PKCS8_PRIV_KEY_INFO) X(PKCS8_PRIV_KEY_INFO_free)
// clang-format on
#define QUILL_LIBCRYPTO_SLOT(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    QUILL_LIBCRYPTO_FUNCTIONS(QUILL_LIBCRYPTO_SLOT)
#undef QUILL_LIBCRYPTO_SLOT

    // Empty once every function is bound; otherwise why not, and no function may be called.
    std::string load_error;
};

// Loaded once per run and never unloaded.
const LibCrypto& libcrypto();

// libcrypto() for callers that cannot report a failure: a missing library ends the run with
// its reason on standard error.
const LibCrypto& libcrypto_or_exit();

}  // namespace quill::platform
