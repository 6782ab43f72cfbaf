#include "platform/libcrypto.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/library.hpp"

namespace quill::platform {

namespace {

// The soname of the OpenSSL 3 the headers belong to.
constexpr const char* LIBCRYPTO = "libcrypto.so.3";

}  // namespace

const LibCrypto& libcrypto() {
    static const LibCrypto loaded = [] {
        LibCrypto c;
        platform::LibraryLoader library(LIBCRYPTO);
        QUILL_BIND_LIBRARY(library, c, QUILL_LIBCRYPTO_FUNCTIONS);
        c.load_error = library.error();
        return c;
    }();
    return loaded;
}

const LibCrypto& libcrypto_or_exit() {
    const LibCrypto& c = libcrypto();
    if (!c.load_error.empty()) {
        fmt::print(stderr, "quill: {}\n", c.load_error);
        std::exit(1);
    }
    return c;
}

}  // namespace quill::platform
