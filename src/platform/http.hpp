#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quill::platform::http {

// Synchronous HTTP(S) exchanges on libcurl. TLS verification stays on, redirects are followed
// (at most 10) and connecting may take 15 s. Every exchange runs under `Limits`: a deadline for
// the whole exchange, a lowest speed, and a largest body (checked on Content-Length before the
// body comes and by counting while it arrives), so no peer can hold a run or its memory.
//
// A status of 400 or more fails with "HTTP status {} from {}" and the body is not read.
// A failure after the response headers arrived is "read body" over the transfer error, so that
// callers can tell a broken body from a failed request (see `is_body_failure`).
// URLs shown in messages never carry user names or passwords.

using FormFields = std::vector<std::pair<std::string, std::string>>;
// Extra request header lines, "Name: value".
using Headers = std::vector<std::string>;

// A response of any final status, for services that explain a refusal in the body (OAuth,
// Xbox Live) or whose refusals mean different things by status.
struct Response {
    long status = 0;
    std::string body;
};

inline constexpr std::uint64_t MAX_DOCUMENT_SIZE = std::uint64_t{4} << 20;

struct Limits {
    // Service answers are JSON documents of a few hundred KiB at most.
    std::uint64_t max_body = MAX_DOCUMENT_SIZE;
    std::chrono::milliseconds deadline = std::chrono::seconds(60);
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` is abandoned.
    long low_speed_bytes = 100;
    std::chrono::seconds low_speed_time{20};
};

// A body over the limit fails as "read body" over "response body larger than {}"; a transfer
// past its deadline or below the speed limit as "read body" (or, before any response, bare)
// over libcurl's time-out message.

// GET; the whole body.
Result<std::string> get(std::string_view url, const Limits& limits = {});
// GET, handing the body to `sink` piece by piece as it arrives instead of collecting it. An error
// from the sink ends the transfer and is returned as it is. The limits hold as for get().
using BodySink = std::function<Status(std::span<const std::uint8_t>)>;
Status get_streamed(std::string_view url, const BodySink& sink, const Limits& limits = {});
// POST with a JSON body (Content-Type: application/json); the whole response body.
Result<std::string> post_json(std::string_view url, std::string_view json_body, const Limits& limits = {});
// POST with an HTML form body (application/x-www-form-urlencoded); the whole response body.
Result<std::string> post_form(std::string_view url, const FormFields& fields, const Limits& limits = {});

// As above, but with extra headers, and a status of 400 or more is returned with its body
// instead of failing. Transport failures are errors as above; the default Limits hold.
Result<Response> get_any_status(std::string_view url, const Headers& headers);
Result<Response> post_json_any_status(std::string_view url, std::string_view json_body, const Headers& headers);
Result<Response> post_form_any_status(std::string_view url, const FormFields& fields, const Headers& headers);

// RFC 1866 form encoding: unreserved characters (A-Z a-z 0-9 - . _ ~) kept, space as '+',
// every other byte as %XX; fields joined with '&' in the given order.
std::string form_encode(const FormFields& fields);

// The error of a refused exchange: "HTTP status {} from {}" with the redacted URL.
Error status_error(long status, std::string_view url);

// The error kind of a libcurl result code (a CURLcode), for other users of libcurl.
ErrorKind curl_error_kind(int code);

// True when the error is the "read body" failure of an exchange whose response had begun.
bool is_body_failure(const Error& error);

// The URL without any user name or password, for messages.
std::string redact_url(std::string_view url);

}  // namespace quill::platform::http
