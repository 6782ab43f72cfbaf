#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace quill::net {

// One direction of AES-128 in 8-bit cipher feedback mode (NIST SP 800-38A, CFB8), with the key
// also serving as the initial shift register.
//
// Encryption is inherently serial: each byte's input block holds the previous output bytes.
// Decryption is not: the block for byte i is ciphertext bytes i-16 .. i-1, all known once a
// buffer has arrived, so the batched decrypter computes the keystream of a whole buffer with
// AES-ECB, many blocks in flight at once, and XORs it in. The serial form stays available as
// the reference.
class Cfb8 {
public:
    enum class Direction { Encrypt, Decrypt };
    enum class Strategy { Batched, Serial };

    // "Invalid Length" unless the key has 16 bytes. Encryption is always serial.
    static Result<Cfb8> create(std::span<const std::uint8_t> key, Direction direction,
                               Strategy strategy = Strategy::Batched);

    Cfb8(Cfb8&& other) noexcept;
    Cfb8& operator=(Cfb8&& other) noexcept;
    Cfb8(const Cfb8&) = delete;
    Cfb8& operator=(const Cfb8&) = delete;
    ~Cfb8();

    // Transforms the bytes in place; the register carries over between calls.
    void apply(std::span<std::uint8_t> bytes);

private:
    Cfb8() = default;
    void apply_serial(std::span<std::uint8_t> bytes);
    void decrypt_batched(std::span<std::uint8_t> bytes);

    void* ctx_ = nullptr;  // EVP_CIPHER_CTX: CFB8 (serial) or ECB (batched)
    bool batched_ = false;
    std::uint8_t shift_register_[16] = {};  // the last 16 ciphertext bytes, batched only
    std::vector<std::uint8_t> blocks_;      // one input block per byte of a batch
};

}  // namespace quill::net
