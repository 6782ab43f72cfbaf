#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quill::platform {

// A 128-bit UUID; byte 0 is the most significant, as on the wire.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // 36-character hyphenated lower-case form.
    std::string to_string() const;
    // 32 lower-case hexadecimal digits, no hyphens.
    std::string to_simple() const;

    // Accepts 32 plain hex digits, the hyphenated form, that form in braces, or
    // behind "urn:uuid:"; hex digits in either case.
    static Result<Uuid> parse(std::string_view text);
    // A random version-4 UUID from the CSPRNG.
    static Uuid random_v4();

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The identity of an offline player: the name-based version-3 UUID of "OfflinePlayer:" + name
// (MD5, with no namespace prefix).
Uuid offline_uuid(std::string_view name);

}  // namespace quill::platform
