#pragma once

#include <string>

namespace quill::modruntime {

// Why Lua could not be loaded (see lua_library.cpp); empty once it is, or before first use
// (asking loads it).
const std::string& lua_load_error();

}  // namespace quill::modruntime
