#pragma once

#include "platform/utf8.hpp"

namespace quill::modruntime {

using platform::is_valid_utf8;

}  // namespace quill::modruntime
