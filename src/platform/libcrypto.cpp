#include "platform/libcrypto.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace quill::platform {

namespace {

// The soname of the OpenSSL 3 the headers belong to.
constexpr const char* LIBCRYPTO = "libcrypto.so.3";

}  // namespace

const LibCrypto& libcrypto() {
    static const LibCrypto loaded = [] {
        LibCrypto c;
        void* library = dlopen(LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            c.load_error = why != nullptr ? why : LIBCRYPTO;
            return c;
        }
        bool complete = true;
#define QUILL_LIBCRYPTO_BIND(name) \
    complete = complete && (c.name = reinterpret_cast<decltype(c.name)>(dlsym(library, #name))) != nullptr;
        QUILL_LIBCRYPTO_FUNCTIONS(QUILL_LIBCRYPTO_BIND)
#undef QUILL_LIBCRYPTO_BIND
        if (!complete) c.load_error = fmt::format("{} lacks a function this client needs", LIBCRYPTO);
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
