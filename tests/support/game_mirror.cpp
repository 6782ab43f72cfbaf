#include "support/game_mirror.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <httplib.h>
#include <sys/socket.h>

namespace quill::test {

namespace {

// A keep-alive connection holds a pool thread for its whole life, so the pool must have one
// thread per connection a client may open at once, plus a few for short-lived ones.
constexpr std::size_t POOL_THREADS = 72;

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One range of "bytes=N-", "bytes=N-M" or "bytes=-S" against a body of `size` bytes. nullopt when
// the header is not a single range the mirror understands (answered with the whole body, as a server
// may); a range starting at or past the end yields length 0 (answered 416).
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return std::nullopt;
    std::string_view range_text = header.substr(prefix.size());
    if (range_text.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first_text = range_text.substr(0, dash);
    std::string_view last_text = range_text.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = parse_number(last_text);
        if (!suffix || *suffix == 0) return std::nullopt;
        std::uint64_t length = std::min(*suffix, size);
        return ByteRange{size - length, length};
    }
    auto first = parse_number(first_text);
    if (!first) return std::nullopt;
    if (*first >= size) return ByteRange{*first, 0};
    std::uint64_t last = size - 1;
    if (!last_text.empty()) {
        auto given = parse_number(last_text);
        if (!given || *given < *first) return std::nullopt;
        last = std::min(*given, size - 1);
    }
    return ByteRange{*first, last - *first + 1};
}

std::shared_ptr<const std::string> corrupted(const std::string& body) {
    auto out = std::make_shared<std::string>(body);
    for (char& c : *out) c = static_cast<char>(~static_cast<unsigned char>(c));
    return out;
}

std::string content_type_for(std::string_view path) {
    return path.ends_with(".json") ? "application/json" : "application/octet-stream";
}

}  // namespace

// What one request gets, decided under the lock; the body is sent after it is released.
struct GameMirror::Plan {
    int status = 404;
    std::string short_body = "not found";
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const std::string> body;  // null: send short_body
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool cut = false;
};

GameMirror::GameMirror() : server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(POOL_THREADS); };
    server_->set_keep_alive_max_count(1'000'000);
    // httplib sends headers and body in separate writes; with Nagle's algorithm and the client's
    // delayed ACK each small response would wait ~40 ms.
    server_->set_tcp_nodelay(true);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_content("method not allowed", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (const auto delay = delay_ms_.load(); delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        Plan p = plan(req.method, req.path, req.get_header_value("Range"));
        // httplib cuts the body to the parsed Range by itself; the mirror answers ranges (or ignores
        // them, for ignore_range) on its own, so the parsed ranges are dropped. The request object is
        // the server's own mutable local, handed to handlers as const.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = p.status;
        for (const auto& [name, value] : p.headers) res.set_header(name, value);
        if (!p.body || p.length == 0) {
            res.set_content(p.body ? std::string() : p.short_body, p.body ? content_type_for(req.path) : "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::uint64_t sent_limit = p.cut ? p.length / 2 : p.length;
        res.set_content_provider(
            p.length, content_type_for(req.path),
            [body = p.body, offset = p.offset, sent_limit](std::size_t at, std::size_t, httplib::DataSink& sink) {
                if (at >= sent_limit) return false;  // a cut response: the connection is dropped here
                sink.write(body->data() + offset + at, sent_limit - at);
                return true;
            });
        return httplib::Server::HandlerResponse::Handled;
    });
    int listen_fd = -1;
    server_->set_socket_options([&listen_fd](socket_t sock) {
        httplib::default_socket_options(sock);
        listen_fd = sock;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("game mirror could not bind");
    // httplib listens with a backlog of 5: a burst of connections (a downloader opening 16 or 64 at
    // once) would see SYNs dropped and retried a second later. Listening again raises the backlog.
    if (::listen(listen_fd, SOMAXCONN) != 0) throw std::runtime_error("game mirror could not listen");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

GameMirror::~GameMirror() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

GameMirror::Plan GameMirror::plan(const std::string& method, const std::string& path, const std::string& range) {
    Plan p;
    std::lock_guard lock(mutex_);
    ++counts_[path];
    auto it = files_.find(path);
    if (it != files_.end() && it->second.body) {
        Entry& entry = it->second;
        bool missing = false;
        bool wrong = false;
        bool ignore_range = false;
        bool cut = false;
        const Fault* status = nullptr;
        for (ActiveFault& active : entry.faults) {
            switch (active.fault.kind) {
                case FaultKind::missing: missing = true; break;
                case FaultKind::status_first_n:
                    if (!status && active.seen < active.fault.count) {
                        ++active.seen;
                        status = &active.fault;
                    }
                    break;
                default: break;
            }
        }
        if (missing) {
            // stays the 404 plan
        } else if (status) {
            p.status = status->status;
            p.short_body = "injected status " + std::to_string(status->status);
            p.headers = status->headers;
        } else {
            for (ActiveFault& active : entry.faults) {
                switch (active.fault.kind) {
                    case FaultKind::cut_once: cut = cut || active.seen++ == 0; break;
                    case FaultKind::wrong_bytes_once: wrong = wrong || active.seen++ == 0; break;
                    case FaultKind::wrong_bytes_always: wrong = true; break;
                    case FaultKind::ignore_range: ignore_range = true; break;
                    default: break;
                }
            }
            p.body = wrong ? entry.wrong : entry.body;
            p.cut = cut;
            std::uint64_t size = p.body->size();
            std::optional<ByteRange> wanted;
            if (!ignore_range && !range.empty()) wanted = parse_range(range, size);
            if (!ignore_range) p.headers.emplace_back("Accept-Ranges", "bytes");
            if (wanted && wanted->length == 0) {
                p.status = 416;
                p.body = nullptr;
                p.short_body = "range not satisfiable";
                p.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            } else if (wanted) {
                p.status = 206;
                p.offset = wanted->first;
                p.length = wanted->length;
                p.headers.emplace_back("Content-Range", "bytes " + std::to_string(wanted->first) + "-" +
                                                            std::to_string(wanted->first + wanted->length - 1) + "/" +
                                                            std::to_string(size));
            } else {
                p.status = 200;
                p.length = size;
            }
        }
    }
    requests_.push_back({method, path, range, p.status, std::chrono::steady_clock::now()});
    return p;
}

void GameMirror::put(const std::string& path, std::string bytes) {
    auto body = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(mutex_);
    Entry& entry = files_[path];
    entry.body = std::move(body);
    entry.wrong = nullptr;
    for (const ActiveFault& active : entry.faults) {
        if (active.fault.kind == FaultKind::wrong_bytes_once || active.fault.kind == FaultKind::wrong_bytes_always) {
            entry.wrong = corrupted(*entry.body);
            break;
        }
    }
}

std::shared_ptr<const std::string> GameMirror::get(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second.body;
}

void GameMirror::fault(const std::string& path, Fault fault) {
    std::lock_guard lock(mutex_);
    Entry& entry = files_[path];
    bool wants_wrong = fault.kind == FaultKind::wrong_bytes_once || fault.kind == FaultKind::wrong_bytes_always;
    if (wants_wrong && entry.body && !entry.wrong) entry.wrong = corrupted(*entry.body);
    entry.faults.push_back({std::move(fault), 0});
}

void GameMirror::clear_faults(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it != files_.end()) it->second.faults.clear();
}

std::string GameMirror::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<MirrorRequest> GameMirror::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t GameMirror::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

void GameMirror::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    counts_.clear();
}

}  // namespace quill::test
