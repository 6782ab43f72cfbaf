/*
 * Runs HTTP requests through libcurl, loaded and initialised once by curl() on first use. Every
 * public request function funnels into perform, which builds an easy handle, installs on_body and
 * on_header with a per-request Transfer, runs the request, and turns the outcome into a Response
 * or an Error. The Transfer is the state the callbacks share with perform: the body or sink, the
 * byte count against max_body, whether final headers arrived, and a sink's error. Failures after
 * the final headers are wrapped under "read body" so is_body_failure can tell them apart.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/try.hpp"

namespace quill::platform::http {

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 15;
constexpr long MAX_REDIRECTS = 10;
constexpr const char* USER_AGENT = "quill/0.1.0";
constexpr std::string_view BODY_FAILURE = "read body";
constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// libcurl and the two dozen libraries it pulls in are loaded on the first request, not at
// start-up: most commands never go online, and loading them costs more than such a command's
// own work. The pointer types come from the header, so they cannot drift from it.
struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    std::string load_error;
};

const Curl& curl() {
    // A function-local static, so loading and curl_global_init run once, on the first request,
    // even when first calls race, and later calls reuse the result.
    static const Curl loaded = [] {
        Curl c;
        LibraryLoader library(CURL_LIBRARY);
        library.bind("curl_global_init", c.global_init);
        library.bind("curl_easy_init", c.easy_init);
        library.bind("curl_easy_cleanup", c.easy_cleanup);
        library.bind("curl_easy_setopt", c.easy_setopt);
        library.bind("curl_easy_getinfo", c.easy_getinfo);
        library.bind("curl_easy_perform", c.easy_perform);
        library.bind("curl_easy_strerror", c.easy_strerror);
        library.bind("curl_slist_append", c.slist_append);
        library.bind("curl_slist_free_all", c.slist_free_all);
        c.load_error = library.error();
        // Any binding failure clears easy_init, which perform checks so it reports load_error
        // instead of calling through missing pointers.
        if (!c.load_error.empty()) {
            c.easy_init = nullptr;
            return c;
        }
        c.global_init(CURL_GLOBAL_DEFAULT);
        return c;
    }();
    return loaded;
}

struct EasyDeleter {
    // The deleters reach libcurl through curl(); unique_ptr never calls them on a null pointer, so
    // they run only after a successful load.
    void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

struct Transfer {
    CURL* handle = nullptr;
    std::uint64_t max_body = 0;
    std::string body;
    // Set once the final (non-1xx, non-3xx) response's headers are complete.
    bool headers_done = false;
    // When set, the body goes here instead of into `body`.
    const BodySink* sink = nullptr;
    std::optional<Error> sink_error;
    std::uint64_t received = 0;
    // Set by either callback when the body would pass max_body, so perform reports TooLarge
    // whatever code libcurl returns.
    bool too_large = false;
};

// Returning less than was offered makes libcurl end the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Written as max_body - received, which cannot underflow because received never exceeds
    // max_body; with a limit of 100 and 90 received, a 20-byte chunk is refused.
    if (n > t->max_body - t->received) {
        t->too_large = true;
        return 0;
    }
    t->received += n;
    if (t->sink != nullptr) {
        auto taken = (*t->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
        if (!taken) {
            // The sink's error is kept so perform returns it instead of libcurl's generic write
            // error.
            t->sink_error = std::move(taken.error());
            return 0;
        }
        return n;
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A status line starts a new response, whose headers are not done until its blank line.
        t->headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        // Interim and redirect responses are followed by another response.
        t->headers_done = !(status >= 100 && status < 200) && !(status >= 300 && status < 400);
        if (t->headers_done) {
            curl_off_t declared = -1;
            curl().easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            // A declared length of -1 means unknown and is not checked here; on_body still
            // enforces the limit as bytes arrive.
            if (declared > 0 && static_cast<std::uint64_t>(declared) > t->max_body) {
                t->too_large = true;
                return 0;  // ends the transfer before the body comes
            }
        }
    }
    return size * count;
}

enum class Method { Get, PostJson, PostForm };

// With `any_status`, a status of 400 or more is not a failure and its body is read. With a `sink`,
// the body goes there instead of into the response.
ErrorKind kind_of(CURLcode rc) {
    // Maps libcurl result codes to error kinds for callers that branch on them; every code not
    // listed counts as Io.
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::NotFound;
        case CURLE_COULDNT_CONNECT: return ErrorKind::Refused;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::TimedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: return ErrorKind::Closed;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return ErrorKind::Malformed;
        case CURLE_FILESIZE_EXCEEDED: return ErrorKind::TooLarge;
        default: return ErrorKind::Io;
    }
}

Result<Response> perform(std::string_view url, Method method, std::string_view body, const Headers& extra_headers,
                         bool any_status, const Limits& limits, const BodySink* sink = nullptr) {
    const Curl& api = curl();
    if (api.easy_init == nullptr) return wrap(Error(api.load_error), "failed to initialise the HTTP client");
    std::unique_ptr<CURL, EasyDeleter> handle(api.easy_init());
    if (!handle) return fail("failed to initialise the HTTP client");
    CURL* h = handle.get();

    Transfer transfer;
    transfer.handle = h;
    transfer.max_body = limits.max_body;
    transfer.sink = sink;
    // libcurl writes a detailed message here; zero-filled so an empty first byte means none was
    // written, and it must outlive easy_perform.
    char error_text[CURL_ERROR_SIZE] = {};
    // Owned copies give libcurl a NUL-terminated URL and a POST body that lives until the transfer
    // ends, since libcurl keeps the POSTFIELDS pointer rather than copying the data.
    std::string url_text(url);
    std::string body_text(body);
    std::unique_ptr<curl_slist, SlistDeleter> headers;

    api.easy_setopt(h, CURLOPT_URL, url_text.c_str());
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // Stops libcurl from using signals, which it would otherwise use to time out name resolution.
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only http and https are allowed, for the first URL and for every redirect.
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
    api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    // curl_off_t is a signed 64-bit value, so a larger limit is capped at INT64_MAX; libcurl ends
    // the transfer with CURLE_FILESIZE_EXCEEDED when it sees a bigger size.
    api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                    static_cast<curl_off_t>(std::min<std::uint64_t>(limits.max_body, INT64_MAX)));
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A status of 400 or more ends the transfer before the body is read.
    if (!any_status) api.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    api.easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    // slist_append returns the list head, or nullptr without touching the list on failure; release
    // comes before reset because the head is usually the same pointer, and reset to the current
    // pointer would free the list.
    auto add_header = [&](const char* line) {
        curl_slist* grown = api.slist_append(headers.get(), line);
        if (grown == nullptr) return false;
        headers.release();
        headers.reset(grown);
        return true;
    };
    for (const auto& line : extra_headers) {
        if (!add_header(line.c_str())) return fail("failed to initialise the HTTP client");
    }
    if (method != Method::Get) {
        const char* content_type = method == Method::PostJson ? "Content-Type: application/json"
                                                              : "Content-Type: application/x-www-form-urlencoded";
        // No "Expect: 100-continue" round trip for larger bodies.
        if (!add_header(content_type) || !add_header("Expect:")) return fail("failed to initialise the HTTP client");
        api.easy_setopt(h, CURLOPT_POST, 1L);
        api.easy_setopt(h, CURLOPT_POSTFIELDS, body_text.data());
        api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
    }

    if (headers) api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = api.easy_perform(h);
    // With any_status, a 4xx or 5xx answer also arrives here, with its body and status in the
    // Response.
    if (rc == CURLE_OK) {
        long status = 0;
        api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return Response{status, std::move(transfer.body)};
    }
    // A sink failure takes precedence, since the transfer ended only because on_body refused the
    // data.
    if (transfer.sink_error) return fail(std::move(*transfer.sink_error));

    // Reached only without any_status: FAILONERROR turned a status of 400 or more into this code,
    // which becomes an Http error carrying the status.
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return std::unexpected(status_error(status, url));
    }
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : api.easy_strerror(rc);
    // An over-limit body, caught by a callback or by libcurl's size check, always gets a size
    // message and is reported as a body failure, even if the headers were not done.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        detail = fmt::format("response body larger than {}", size_text(limits.max_body));
        transfer.headers_done = true;
    }
    ErrorKind kind = kind_of(rc);
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) kind = ErrorKind::TooLarge;
    // A body cut off after the headers is told apart from a request that failed by its kind.
    if (transfer.headers_done) {
        // The outer error names the phase and keeps TooLarge where it applies; the inner one keeps
        // libcurl's kind and detail, e.g. Truncated over Closed for a connection dropped mid-body.
        auto outer = kind == ErrorKind::TooLarge ? ErrorKind::TooLarge : ErrorKind::Truncated;
        return std::unexpected(Error(outer, std::string(BODY_FAILURE), Error(kind, detail)));
    }
    return fail(kind, detail);
}

// The RFC 3986 unreserved characters, which pass through unencoded.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Space becomes '+' and other bytes %XX in upper-case hex, so "a b&c" becomes "a+b%26c";
// multi-byte UTF-8 is encoded byte by byte.
void append_form_encoded(std::string& out, std::string_view text) {
    constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
}

Result<std::string> body_of(Result<Response> response) {
    if (!response) return fail(std::move(response.error()));
    return std::move(response->body);
}

}  // namespace

Result<std::string> get(std::string_view url, const Limits& limits) {
    return body_of(perform(url, Method::Get, {}, {}, false, limits));
}

Status get_streamed(std::string_view url, const BodySink& sink, const Limits& limits) {
    // The response returned here has an empty body, since all bytes went to the sink.
    QUILL_TRY(perform(url, Method::Get, {}, {}, false, limits, &sink));
    return {};
}

Result<std::string> post_json(std::string_view url, std::string_view json_body, const Limits& limits) {
    return body_of(perform(url, Method::PostJson, json_body, {}, false, limits));
}

Result<std::string> post_form(std::string_view url, const FormFields& fields, const Limits& limits) {
    return body_of(perform(url, Method::PostForm, form_encode(fields), {}, false, limits));
}

Result<Response> get_any_status(std::string_view url, const Headers& headers) {
    return perform(url, Method::Get, {}, headers, true, Limits{});
}

Result<Response> post_json_any_status(std::string_view url, std::string_view json_body, const Headers& headers) {
    return perform(url, Method::PostJson, json_body, headers, true, Limits{});
}

Result<Response> post_form_any_status(std::string_view url, const FormFields& fields, const Headers& headers) {
    return perform(url, Method::PostForm, form_encode(fields), headers, true, Limits{});
}

std::string form_encode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Pairs are joined with '&' in the order given, name and value encoded alike: {"q", "a
        // b"}, {"n", "1"} gives "q=a+b&n=1".
        if (!out.empty()) out += '&';
        append_form_encoded(out, name);
        out += '=';
        append_form_encoded(out, value);
    }
    return out;
}

Error status_error(long status, std::string_view url) {
    // The URL passes through redact_url so user information never appears in the message.
    return Error::http(static_cast<int>(status), fmt::format("HTTP status {} from {}", status, redact_url(url)));
}

ErrorKind curl_error_kind(int code) { return kind_of(static_cast<CURLcode>(code)); }

bool is_body_failure(const Error& error) {
    // Matches the shape perform gives body failures: a Truncated or TooLarge error wrapping a
    // cause.
    return (error.is(ErrorKind::Truncated) || error.is(ErrorKind::TooLarge)) && error.cause() != nullptr;
}

std::string redact_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto authority_start = scheme_end + 3;
    // The authority ends at the first '/', '?' or '#' after the scheme, and the last '@' in it
    // ends the user information; an '@' in the path or query is left alone.
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    auto at = url.substr(authority_start, authority_end - authority_start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_start));
    out += url.substr(authority_start + at + 1);
    return out;
}

}  // namespace quill::platform::http
