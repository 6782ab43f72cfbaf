#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/resolver.hpp"
#include "platform/error.hpp"

namespace quill::net {
class EventLoop;
}

namespace quill::exporter {

struct HttpRequest {
    std::string method;
    std::string path;
    // Query arguments, already percent-decoded; a repeated name keeps its first value.
    std::map<std::string, std::string, std::less<>> query;
    // Request headers by lower-case name.
    std::map<std::string, std::string, std::less<>> headers;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // Sent instead of `body` when set: one rendering shared by every answer that sends it (a
    // large /metrics is neither copied per scrape nor held twice).
    std::shared_ptr<const std::string> shared_body;
};

// Answers a request now (call it before returning) or later from the loop (a probe waits for
// its ping). Calling it more than once, or after the server stopped, does nothing.
using HttpRespond = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(const HttpRequest&, HttpRespond)>;

struct HttpLimits {
    // Connections open at once; more wait in the kernel's backlog.
    unsigned connections = 2048;
    // A connection idle (or trickling) this long is closed.
    std::chrono::seconds idle = std::chrono::seconds(10);
    // A request's line and headers must fit here; larger ones get 431 or are closed.
    std::size_t request_memory = 16 * 1024;
    // From a request's first byte (or the end of the last one) until its answer is sent: a client
    // trickling a byte at a time is closed after this (time spent waiting for a probe excluded).
    std::chrono::seconds request_time = std::chrono::seconds(30);
};

// An HTTP/1.1 server on the caller's event loop (libmicrohttpd, opened on first use, driven
// without threads of its own): GET and HEAD only, every request handed to `handler`.
class HttpServer {
public:
    // Listens on `address` (port 0 picks a free one).
    static Result<std::unique_ptr<HttpServer>> start(net::EventLoop& loop, const net::SocketAddress& address,
                                                     HttpHandler handler, HttpLimits limits = {});
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Answers requests still waiting with 503 and closes every connection.
    ~HttpServer();

    std::uint16_t port() const { return port_; }

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace quill::exporter
