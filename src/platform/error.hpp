#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace quill {

// What went wrong, for code that must branch on it (retry or not, which exit status, which
// counter): callers read the kind, never the message text.
enum class ErrorKind {
    Other,      // nothing more specific is known
    Closed,     // the peer closed the connection (or the input ended) before the data was whole
    Reset,      // the peer reset the connection
    TimedOut,   // a deadline passed
    Truncated,  // a field or document ends before its declared length
    Malformed,  // the bytes or the text do not follow their format
    TooLarge,   // a size over its bound
    Refused,    // the peer refused the connection or the request outright
    NotFound,   // a host, file or entry that does not exist
    Http,       // an HTTP answer with a failing status (see Error::http_status)
    Io,         // a system call failed (file, socket, process)
    Usage,      // the user's input is not acceptable
};

// The kind's name, for reports and tests: "closed", "timed out", "http", ...
const char* to_string(ErrorKind kind);

// An error is a short message plus an optional cause: a chain read outermost first. Its kind is
// set where it is made; a context message wrapped around a cause keeps the cause's kind (and
// HTTP status) unless it names its own.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), kind_(cause.kind_), http_status_(cause.http_status_),
          cause_(std::make_shared<Error>(std::move(cause))) {}
    Error(ErrorKind kind, std::string message, Error cause)
        : message_(std::move(message)), kind_(kind), http_status_(kind == ErrorKind::Http ? cause.http_status_ : 0),
          cause_(std::make_shared<Error>(std::move(cause))) {}

    // An HTTP failure with its status code.
    static Error http(int status, std::string message) {
        Error e(ErrorKind::Http, std::move(message));
        e.http_status_ = status;
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    // The HTTP status of an Http error, else 0.
    int http_status() const { return http_status_; }

    // Wraps this error as the cause of a new context message.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // The same error under another kind (for a layer that knows better what a failure means).
    Error with_kind(ErrorKind kind) && {
        kind_ = kind;
        if (kind != ErrorKind::Http) http_status_ = 0;
        return std::move(*this);
    }

    // The whole chain on one line, outermost first: "connect 127.0.0.1:1: Connection refused".
    std::string chain() const;

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Other;
    int http_status_ = 0;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(kind, fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps a failed result's error in a context message: `return wrap(r.error(), "read {}", path);`
template <class... Args>
std::unexpected<Error> wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

// Formats the error report printed after "Error: ": the message, then the causes.
std::string format_error_report(const Error& error);

}  // namespace quill
