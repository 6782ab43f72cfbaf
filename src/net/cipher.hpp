#pragma once

#include <cstdint>
#include <span>

#include "platform/error.hpp"

namespace quill::net {

// One direction of AES-128 in 8-bit cipher feedback mode (NIST SP 800-38A, CFB8), with the key
// also serving as the initial shift register. Owns one EVP_CIPHER_CTX.
class Cfb8 {
public:
    enum class Direction { Encrypt, Decrypt };

    // "Invalid Length" unless the key has 16 bytes.
    static Result<Cfb8> create(std::span<const std::uint8_t> key, Direction direction);

    Cfb8(Cfb8&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    Cfb8& operator=(Cfb8&& other) noexcept;
    Cfb8(const Cfb8&) = delete;
    Cfb8& operator=(const Cfb8&) = delete;
    ~Cfb8();

    // Transforms the bytes in place; the register carries over between calls.
    void apply(std::span<std::uint8_t> bytes);

private:
    explicit Cfb8(void* ctx) : ctx_(ctx) {}
    void* ctx_ = nullptr;
};

}  // namespace quill::net
