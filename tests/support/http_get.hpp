#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quill::test {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string headers;
    std::string body;
};

// Opens a connection to 127.0.0.1:`port`; -1 when it cannot.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as it stands and reads the answer until the server closes (or `wait` passes).
inline HttpAnswer http_exchange(std::uint16_t port, const std::string& request,
                                std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    HttpAnswer answer;
    const int fd = connect_loopback(port);
    if (fd < 0) return answer;
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    answer.headers = raw.substr(0, head_end);
    answer.body = raw.substr(head_end + 4);
    return answer;
}

// A GET of `target` (path and query) that asks the server to close after answering.
inline HttpAnswer http_get(std::uint16_t port, const std::string& target,
                           std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", wait);
}

}  // namespace quill::test
