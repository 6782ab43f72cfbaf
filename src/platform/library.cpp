#include "platform/library.hpp"

#include <dlfcn.h>

#include <fmt/core.h>

namespace quill::platform {

LibraryLoader::LibraryLoader(const char* soname) : soname_(soname) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        open_error_ = why != nullptr ? why : soname;
    }
}

void* LibraryLoader::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

std::string LibraryLoader::error() const {
    if (!open_error_.empty()) return open_error_;
    if (incomplete_) return fmt::format("{} lacks a function this client needs", soname_);
    return "";
}

}  // namespace quill::platform
