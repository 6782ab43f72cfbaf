#include "exporter/http_server.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "net/event_loop.hpp"
#include "net/socket.hpp"
#include "platform/library.hpp"

namespace quill::exporter {

namespace {

// clang-format off
#define QUILL_MHD_FUNCTIONS(X) \
    X(MHD_start_daemon) X(MHD_stop_daemon) X(MHD_get_daemon_info) X(MHD_run) X(MHD_get_timeout) \
    X(MHD_create_response_from_buffer) X(MHD_create_response_from_buffer_with_free_callback_cls) \
    X(MHD_add_response_header) X(MHD_queue_response) \
    X(MHD_destroy_response) X(MHD_get_connection_values) X(MHD_suspend_connection) \
    X(MHD_resume_connection) X(MHD_get_connection_info)
// clang-format on

struct Mhd {
#define QUILL_MHD_SLOT(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    QUILL_MHD_FUNCTIONS(QUILL_MHD_SLOT)
#undef QUILL_MHD_SLOT
    std::string load_error;
};

// Only `quill monitor` serves HTTP: the library (and the TLS stack behind it) is mapped then.
const Mhd& mhd() {
    static const Mhd loaded = [] {
        Mhd m;
        platform::LibraryLoader library("libmicrohttpd.so.12");
        QUILL_BIND_LIBRARY(library, m, QUILL_MHD_FUNCTIONS);
        m.load_error = library.error();
        return m;
    }();
    return loaded;
}

// One request's state, from its first call to its completion.
struct Request {
    HttpServer::Impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    bool handled = false;    // the handler has been given the request
    bool suspended = false;  // waiting for an answer from the loop
    bool has_body = false;   // GET and HEAD take none
    std::optional<HttpResponse> response;
    // Shared with the responder the handler holds: cleared when the request is gone.
    std::shared_ptr<Request*> self = std::make_shared<Request*>(this);
};

}  // namespace

struct HttpServer::Impl {
    using Clock = std::chrono::steady_clock;

    net::EventLoop& loop;
    HttpHandler handler;
    HttpLimits limits;
    MHD_Daemon* daemon = nullptr;
    int epoll_fd = -1;
    std::optional<net::EventLoop::TimerId> timer;
    std::optional<net::EventLoop::TimerId> sweep_timer;
    std::set<Request*> suspended;
    // When each connection's current request began; a suspended one is not in it.
    std::unordered_map<MHD_Connection*, Clock::time_point> request_clocks;
    bool stopping = false;

    Impl(net::EventLoop& l, HttpHandler h, HttpLimits lim) : loop(l), handler(std::move(h)), limits(lim) {}

    // The library's own time-out is for idleness only: a request that takes too long in all is
    // ended here by shutting its socket, which the library then sees as closed.
    void sweep() {
        const auto now = Clock::now();
        bool ended = false;
        for (auto it = request_clocks.begin(); it != request_clocks.end();) {
            if (now - it->second < limits.request_time) {
                ++it;
                continue;
            }
            if (const auto* info = mhd().MHD_get_connection_info(it->first, MHD_CONNECTION_INFO_CONNECTION_FD)) {
                ::shutdown(info->connect_fd, SHUT_RDWR);
                ended = true;
            }
            it = request_clocks.erase(it);
        }
        if (ended) run();
        sweep_timer = loop.after(std::chrono::seconds(1), [this] { sweep(); });
    }

    // Lets the library do what is ready, then wakes it again when its next time-out is due.
    void run() {
        mhd().MHD_run(daemon);
        if (timer) loop.cancel(*timer);
        timer.reset();
        MHD_UNSIGNED_LONG_LONG ms = 0;
        if (mhd().MHD_get_timeout(daemon, &ms) == MHD_YES) {
            timer = loop.after(std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60'000)), [this] {
                timer.reset();
                run();
            });
        }
    }

    void answer(Request& request, HttpResponse response) {
        if (request.response || stopping) return;
        request.response = std::move(response);
        if (request.suspended) {
            request.suspended = false;
            suspended.erase(&request);
            request_clocks[request.connection] = Clock::now();
            mhd().MHD_resume_connection(request.connection);
            // The resumed connection is picked up on the library's next run.
            loop.post([this, alive = std::weak_ptr<bool>(alive_)] {
                if (!alive.expired()) run();
            });
        }
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

namespace {

void release_shared_body(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

MHD_Result queue(MHD_Connection* connection, const HttpResponse& response) {
    MHD_Response* r = nullptr;
    if (response.shared_body) {
        // The library holds a reference until the last byte is sent.
        auto* hold = new std::shared_ptr<const std::string>(response.shared_body);
        r = mhd().MHD_create_response_from_buffer_with_free_callback_cls(
            (*hold)->size(), const_cast<char*>((*hold)->data()), &release_shared_body, hold);
        if (r == nullptr) delete hold;
    } else {
        r = mhd().MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                  MHD_RESPMEM_MUST_COPY);
    }
    if (r == nullptr) return MHD_NO;
    mhd().MHD_add_response_header(r, "Content-Type", response.content_type.c_str());
    const MHD_Result queued = mhd().MHD_queue_response(connection, response.status, r);
    mhd().MHD_destroy_response(r);
    return queued;
}

MHD_Result collect(void* cls, MHD_ValueKind kind, const char* key, const char* value) {
    auto& request = *static_cast<HttpRequest*>(cls);
    if (key == nullptr) return MHD_YES;
    if (kind == MHD_GET_ARGUMENT_KIND) {
        request.query.emplace(key, value != nullptr ? value : "");
    } else if (kind == MHD_HEADER_KIND) {
        std::string name(key);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        request.headers.emplace(std::move(name), value != nullptr ? value : "");
    }
    return MHD_YES;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, std::size_t* upload_size, void** context) {
    auto* server = static_cast<HttpServer::Impl*>(cls);
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) {
        request = new Request{.server = server, .connection = connection};
        *context = request;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        // A body is read and dropped; the answer says what was wrong with the request.
        request->has_body = true;
        *upload_size = 0;
        return MHD_YES;
    }
    if (request->response) return queue(connection, *request->response);
    if (request->handled) return MHD_YES;  // still waiting (not reached while suspended)
    request->handled = true;
    const std::string_view verb = method != nullptr ? method : "";
    if (verb != "GET" && verb != "HEAD") {
        return queue(connection, {405, "text/plain; charset=utf-8", "only GET and HEAD\n"});
    }
    if (request->has_body) return queue(connection, {400, "text/plain; charset=utf-8", "a GET takes no body\n"});
    HttpRequest parsed;
    parsed.method = verb;
    parsed.path = url != nullptr ? url : "/";
    mhd().MHD_get_connection_values(connection, static_cast<MHD_ValueKind>(MHD_GET_ARGUMENT_KIND | MHD_HEADER_KIND),
                                    collect, &parsed);
    std::weak_ptr<Request*> token = request->self;
    server->handler(parsed, [token](HttpResponse response) {
        if (auto self = token.lock(); self && *self) (*self)->server->answer(**self, std::move(response));
    });
    if (request->response) return queue(connection, *request->response);
    if (server->stopping) return queue(connection, {503, "text/plain; charset=utf-8", "stopping\n"});
    request->suspended = true;
    server->suspended.insert(request);
    server->request_clocks.erase(connection);
    mhd().MHD_suspend_connection(connection);
    return MHD_YES;
}

void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        server->request_clocks[connection] = HttpServer::Impl::Clock::now();
    } else {
        server->request_clocks.erase(connection);
    }
}

void on_completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* server = static_cast<HttpServer::Impl*>(cls);
    // The next request on a kept-alive connection has its own time.
    if (auto clock = server->request_clocks.find(connection); clock != server->request_clocks.end()) {
        clock->second = HttpServer::Impl::Clock::now();
    }
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) return;
    *request->self = nullptr;
    request->server->suspended.erase(request);
    delete request;
    *context = nullptr;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(net::EventLoop& loop, const net::SocketAddress& address,
                                                      HttpHandler handler, HttpLimits limits) {
    if (const auto& m = mhd(); !m.load_error.empty()) return fail(m.load_error);
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(net::system_error(errno));
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 1024) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(net::system_error(error));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    std::memcpy(&v6, &bound, sizeof v6);
    std::memcpy(&v4, &bound, sizeof v4);
    const std::uint16_t port = ntohs(bound.ss_family == AF_INET6 ? v6.sin6_port : v4.sin_port);

    auto impl = std::make_unique<Impl>(loop, std::move(handler), limits);
    // The library owns the listening socket from here (it closes it when stopped).
    impl->daemon = mhd().MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_request, impl.get(),
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits.idle.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.request_memory,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, impl.get(), MHD_OPTION_NOTIFY_CONNECTION, &on_connection,
        impl.get(), MHD_OPTION_END);
    if (impl->daemon == nullptr) {
        ::close(fd);
        return fail("start the HTTP server");
    }
    const MHD_DaemonInfo* info = mhd().MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_EPOLL_FD);
    impl->epoll_fd = info != nullptr ? info->epoll_fd : -1;
    Impl* raw = impl.get();
    if (auto watched = loop.watch(impl->epoll_fd, EPOLLIN, [raw](std::uint32_t) { raw->run(); }); !watched) {
        mhd().MHD_stop_daemon(impl->daemon);
        return std::unexpected(std::move(watched.error()));
    }
    raw->run();
    raw->sweep();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), port));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

HttpServer::~HttpServer() {
    Impl& impl = *impl_;
    // The library refuses to stop with suspended connections: answer them first.
    for (Request* request : std::vector<Request*>(impl.suspended.begin(), impl.suspended.end())) {
        impl.answer(*request, {503, "text/plain; charset=utf-8", "stopping\n"});
    }
    impl.stopping = true;
    impl.loop.forget(impl.epoll_fd);
    if (impl.timer) impl.loop.cancel(*impl.timer);
    if (impl.sweep_timer) impl.loop.cancel(*impl.sweep_timer);
    mhd().MHD_stop_daemon(impl.daemon);
}

}  // namespace quill::exporter
