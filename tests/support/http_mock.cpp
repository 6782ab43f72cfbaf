#include "support/http_mock.hpp"

#include <stdexcept>

#include <httplib.h>

namespace quill::test {

HttpMock::HttpMock() : server_(std::make_unique<httplib::Server>()) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record{req.method,
                               req.target,
                               req.get_header_value("Content-Type"),
                               req.get_header_value("Authorization"),
                               req.body,
                               std::chrono::steady_clock::now()};
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(record);
            auto it = routes_.find({req.method, req.path});
            if (it != routes_.end()) handler = it->second;
        }
        if (!handler) {
            res.status = 404;
            res.set_content("no such route", "text/plain");
            return;
        }
        MockResponse out = handler(record);
        res.status = out.status;
        for (const auto& [name, value] : out.headers) res.set_header(name, value);
        if (out.truncated) {
            auto body = std::make_shared<std::string>(out.body);
            res.set_content_provider(body->size() + 100, out.content_type,
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < body->size()) {
                                             sink.write(body->data() + offset, body->size() - offset);
                                             return true;
                                         }
                                         return false;  // drops the connection mid-body
                                     });
        } else {
            res.set_content(out.body, out.content_type);
        }
    };
    server_->Get(".*", serve);
    server_->Post(".*", serve);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("mock HTTP server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpMock::~HttpMock() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void HttpMock::on(const std::string& method, const std::string& path, MockResponse response) {
    on(method, path, [response](const RecordedRequest&) { return response; });
}

void HttpMock::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
}

std::string HttpMock::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> HttpMock::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace quill::test
