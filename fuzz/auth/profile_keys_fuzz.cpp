// parse_profile_keys over a hostile answer of the services' /player/certificates: an error names
// what is wrong; keys that parse are never larger than the answer they came from.
#include <cstdint>
#include <string_view>

#include "auth/profile_keys.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto keys = quill::auth::parse_profile_keys(text);
    if (!keys) {
        FUZZ_CHECK(!keys.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(keys->private_key.size() + keys->public_key.size() + keys->key_signature.size() <= size);
    return 0;
}
