#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace quill {

// An error is a short message plus an optional cause: a chain read outermost first.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Wraps this error as the cause of a new context message.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps a failed result's error in a context message: `return wrap(r.error(), "read {}", path);`
template <class... Args>
std::unexpected<Error> wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

// Formats the error report printed after "Error: ": the message, then the causes.
std::string format_error_report(const Error& error);

}  // namespace quill
