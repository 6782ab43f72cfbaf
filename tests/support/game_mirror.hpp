#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quill::test {

enum class FaultKind {
    // The first response sends its headers with the full Content-Length, half the body, then drops
    // the connection.
    cut_once,
    // Answers 200 with the whole body even when a Range is asked.
    ignore_range,
    // The first `count` requests get `status`, `headers` and a short body; later ones are served.
    status_first_n,
    // Serve the same length with different bytes: the first response only, or every response.
    wrong_bytes_once,
    wrong_bytes_always,
    // 404 although the file is there.
    missing,
};

struct Fault {
    FaultKind kind = FaultKind::missing;
    int status = 0;
    int count = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    static Fault cut_once() { return {FaultKind::cut_once}; }
    static Fault ignore_range() { return {FaultKind::ignore_range}; }
    static Fault status_first_n(int status, int count, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return {FaultKind::status_first_n, status, count, std::move(headers)};
    }
    static Fault wrong_bytes_once() { return {FaultKind::wrong_bytes_once}; }
    static Fault wrong_bytes_always() { return {FaultKind::wrong_bytes_always}; }
    static Fault missing() { return {FaultKind::missing}; }
};

struct MirrorRequest {
    std::string method;
    std::string path;   // without the query string
    std::string range;  // the Range header, empty when none was sent
    int status = 0;     // what the mirror answered
    std::chrono::steady_clock::time_point at;
};

// A download host on 127.0.0.1 (ephemeral port, HTTP/1.1, keep-alive) serving files from memory,
// with byte ranges, per-path fault injection and a log of every request. Sized for 64 concurrent
// keep-alive connections. Stopped on destruction.
class GameMirror {
public:
    GameMirror();
    ~GameMirror();
    GameMirror(const GameMirror&) = delete;
    GameMirror& operator=(const GameMirror&) = delete;

    // Serves `bytes` at `path` (e.g. "/libraries/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar"), replacing
    // what was there. Faults already set on the path stay.
    void put(const std::string& path, std::string bytes);
    // The bytes served at `path`, or nullptr.
    std::shared_ptr<const std::string> get(const std::string& path) const;

    // Adds a fault to `path` (faults combine, e.g. cut_once with ignore_range). A fault's counter
    // starts when it is added.
    void fault(const std::string& path, Fault fault);
    void clear_faults(const std::string& path);

    // "http://127.0.0.1:<port>"
    std::string base() const;
    int port() const { return port_; }

    std::vector<MirrorRequest> requests() const;
    // How many requests asked for `path`.
    std::size_t count(const std::string& path) const;
    void clear_requests();
    // Every answer waits this long first, as a host far away does (for benchmarks).
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }

private:
    struct ActiveFault {
        Fault fault;
        int seen = 0;  // requests that reached this fault
    };
    struct Entry {
        std::shared_ptr<const std::string> body;
        std::shared_ptr<const std::string> wrong;  // same length, other bytes; made when a fault wants it
        std::vector<ActiveFault> faults;
    };
    struct Plan;

    Plan plan(const std::string& method, const std::string& path, const std::string& range);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> delay_ms_{0};
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> files_;
    std::unordered_map<std::string, std::size_t> counts_;
    std::vector<MirrorRequest> requests_;
};

}  // namespace quill::test
