#pragma once

#include <string>

namespace quill::platform {

// A shared library opened on first use instead of at start-up, so commands that never need it
// do not pay for mapping and relocating it. It is never closed: the functions bound from it
// stay valid for the rest of the run. The pointer types come from the library's own headers
// (`decltype(&::name)`), so they cannot drift from them.
class LibraryLoader {
public:
    explicit LibraryLoader(const char* soname);

    // Fills `slot` with the function called `name`, or null when the library lacks it.
    template <class Function>
    void bind(const char* name, Function& slot) {
        slot = reinterpret_cast<Function>(symbol(name));
        if (slot == nullptr) incomplete_ = true;
    }

    // Empty when the library opened and every bound function was found; otherwise why not,
    // and none of its functions may be called.
    std::string error() const;

private:
    void* symbol(const char* name) const;

    const char* soname_;
    void* handle_ = nullptr;
    std::string open_error_;
    bool incomplete_ = false;
};

// Binds each function of an X-macro list into the same-named slot of `table`.
#define QUILL_BIND_LIBRARY(loader, table, FUNCTIONS) \
    do {                                             \
        auto& quill_bind_table_ = (table);           \
        auto& quill_bind_loader_ = (loader);         \
        FUNCTIONS(QUILL_BIND_LIBRARY_SLOT_)          \
    } while (false)
#define QUILL_BIND_LIBRARY_SLOT_(name) quill_bind_loader_.bind(#name, quill_bind_table_.name);

}  // namespace quill::platform
