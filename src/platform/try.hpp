#pragma once

#include <expected>
#include <utility>

#include "platform/error.hpp"

// Propagates a failure: `auto list = QUILL_TRY(load_list());` yields the value of a Result (or
// nothing for a Status) and returns its error unchanged from the enclosing function on failure.
// (`__extension__` keeps -Wpedantic quiet about the statement expression; g++ and clang have both.)
#define QUILL_TRY(...)                                                                        \
    __extension__({                                                                           \
        auto&& quill_try_result_ = (__VA_ARGS__);                                             \
        if (!quill_try_result_) return std::unexpected(std::move(quill_try_result_).error()); \
        std::move(quill_try_result_).value();                                                 \
    })
