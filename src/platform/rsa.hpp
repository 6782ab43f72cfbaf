#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

struct evp_pkey_st;

namespace quill::platform {

// RSA encryption with PKCS#1 v1.5 padding under a public key given as DER SubjectPublicKeyInfo.
// A key that does not parse or an encryption failure is returned with OpenSSL's message.
Result<std::vector<std::uint8_t>> rsa_encrypt_pkcs1(std::span<const std::uint8_t> public_key_der,
                                                    std::span<const std::uint8_t> data);

// RSASSA-PKCS1-v1_5 with SHA-256 (chat signatures) under a private key in DER (PKCS#8, or the
// older PKCS#1 form).
Result<std::vector<std::uint8_t>> rsa_sign_sha256(std::span<const std::uint8_t> private_key_der,
                                                  std::span<const std::uint8_t> data);
// Whether `signature` is that signature of `data` under the public key (DER SubjectPublicKeyInfo).
Result<bool> rsa_verify_sha256(std::span<const std::uint8_t> public_key_der, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature);

// The DER bytes of a PEM block (whatever its label says: the services label PKCS#8 and X.509
// keys as "RSA PRIVATE KEY" and "RSA PUBLIC KEY").
Result<std::vector<std::uint8_t>> pem_der(std::string_view pem);

// A private key of our own: the loopback server and the tests play the server side with it.
class RsaKeyPair {
public:
    static Result<RsaKeyPair> generate(unsigned bits);

    // DER SubjectPublicKeyInfo, as a server sends it in its encryption request.
    const std::vector<std::uint8_t>& public_key_der() const { return public_der_; }
    Result<std::vector<std::uint8_t>> decrypt_pkcs1(std::span<const std::uint8_t> data) const;
    // DER PKCS#8, as the services hand out a player's chat key (tests play the services with it).
    Result<std::vector<std::uint8_t>> private_key_der() const;

private:
    struct KeyFree {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, KeyFree> key_;
    std::vector<std::uint8_t> public_der_;
};

}  // namespace quill::platform
