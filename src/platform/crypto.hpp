#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quill::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha1Digest sha1(std::span<const std::uint8_t> data);

// SHA-1 of data that arrives in pieces.
class Sha1Stream {
public:
    Sha1Stream();
    ~Sha1Stream();
    Sha1Stream(const Sha1Stream&) = delete;
    Sha1Stream& operator=(const Sha1Stream&) = delete;

    void update(std::span<const std::uint8_t> data);
    Sha1Digest finish();

private:
    void* context_;  // EVP_MD_CTX
};
Md5Digest md5(std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `out` from the operating system's CSPRNG (OpenSSL RAND_bytes); aborts if it is unavailable,
// since no caller can proceed safely without randomness.
void random_bytes(std::span<std::uint8_t> out);

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::span<const std::uint8_t> data);

}  // namespace quill::platform
