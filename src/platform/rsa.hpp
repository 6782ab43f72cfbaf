#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.hpp"

struct evp_pkey_st;

namespace quill::platform {

// RSA encryption with PKCS#1 v1.5 padding under a public key given as DER SubjectPublicKeyInfo.
// A key that does not parse or an encryption failure is returned with OpenSSL's message.
Result<std::vector<std::uint8_t>> rsa_encrypt_pkcs1(std::span<const std::uint8_t> public_key_der,
                                                    std::span<const std::uint8_t> data);

// A private key of our own: the loopback server and the tests play the server side with it.
class RsaKeyPair {
public:
    static Result<RsaKeyPair> generate(unsigned bits);

    // DER SubjectPublicKeyInfo, as a server sends it in its encryption request.
    const std::vector<std::uint8_t>& public_key_der() const { return public_der_; }
    Result<std::vector<std::uint8_t>> decrypt_pkcs1(std::span<const std::uint8_t> data) const;

private:
    struct KeyFree {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, KeyFree> key_;
    std::vector<std::uint8_t> public_der_;
};

}  // namespace quill::platform
