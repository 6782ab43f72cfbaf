#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quill::test {

struct MockResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Announce more bytes than `body` and close the connection after sending it.
    bool truncated = false;
};

struct RecordedRequest {
    std::string method;
    std::string path;  // with the query string, if any
    std::string content_type;
    std::string authorization;  // the Authorization header, if any
    std::string body;
    std::chrono::steady_clock::time_point at;
};

// A loopback HTTP server on 127.0.0.1 with an ephemeral port, serving canned responses per
// method and path and recording every request. Unknown paths answer 404. Stopped on destruction.
class HttpMock {
public:
    using Handler = std::function<MockResponse(const RecordedRequest&)>;

    HttpMock();
    ~HttpMock();
    HttpMock(const HttpMock&) = delete;
    HttpMock& operator=(const HttpMock&) = delete;

    void on(const std::string& method, const std::string& path, MockResponse response);
    void on(const std::string& method, const std::string& path, Handler handler);

    // "http://127.0.0.1:<port>"
    std::string base() const;
    int port() const { return port_; }
    std::vector<RecordedRequest> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace quill::test
