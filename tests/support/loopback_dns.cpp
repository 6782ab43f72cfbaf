#include "support/loopback_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace quill::test {

namespace {

constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::uint16_t TYPE_SRV = 33;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

bool same_name(std::string a, std::string b) {
    auto lower = [](std::string& s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    };
    lower(a);
    lower(b);
    return a == b;
}

}  // namespace

LoopbackDns::LoopbackDns(std::vector<Srv> srv, std::vector<A> a) : srv_(std::move(srv)), a_(std::move(a)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::pipe(wake_) != 0) {
        throw std::runtime_error("loopback DNS socket");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

LoopbackDns::~LoopbackDns() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> LoopbackDns::questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

void LoopbackDns::run() {
    std::uint8_t buf[1500];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 12) continue;
        // The question: labels, type, class.
        std::size_t pos = 12;
        std::string name;
        while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
            const std::size_t len = buf[pos++];
            if (pos + len > static_cast<std::size_t>(n)) break;
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(buf + pos), len);
            pos += len;
        }
        if (pos + 5 > static_cast<std::size_t>(n)) continue;
        ++pos;
        const std::uint16_t type = static_cast<std::uint16_t>(buf[pos] << 8 | buf[pos + 1]);
        const std::size_t question_end = pos + 4;
        {
            std::lock_guard lock(mutex_);
            const std::string type_name = type == TYPE_SRV    ? "SRV"
                                          : type == TYPE_A    ? "A"
                                          : type == TYPE_AAAA ? "AAAA"
                                                              : std::to_string(type);
            questions_.push_back(type_name + " " + name);
        }

        std::vector<std::vector<std::uint8_t>> answers;
        bool known = false;
        for (const auto& r : srv_) {
            if (!same_name(r.name, name)) continue;
            known = true;
            if (type != TYPE_SRV) continue;
            std::vector<std::uint8_t> rdata;
            put16(rdata, 0);
            put16(rdata, 0);
            put16(rdata, r.port);
            put_name(rdata, r.target);
            answers.push_back(std::move(rdata));
        }
        for (const auto& r : a_) {
            if (!same_name(r.name, name)) continue;
            known = true;
            if (type != TYPE_A) continue;
            std::vector<std::uint8_t> rdata(4);
            ::inet_pton(AF_INET, r.ipv4.c_str(), rdata.data());
            answers.push_back(std::move(rdata));
        }

        std::vector<std::uint8_t> out(buf, buf + question_end);
        out[2] = 0x81;                 // response, recursion desired
        out[3] = known ? 0x80 : 0x83;  // recursion available; rcode 3 = no such domain
        out[6] = 0;
        out[7] = static_cast<std::uint8_t>(answers.size());
        out[8] = out[9] = out[10] = out[11] = 0;
        for (const auto& rdata : answers) {
            put16(out, 0xC00C);  // the question's name
            put16(out, type);
            put16(out, 1);
            put16(out, 0);
            put16(out, 60);
            put16(out, static_cast<std::uint16_t>(rdata.size()));
            out.insert(out.end(), rdata.begin(), rdata.end());
        }
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

}  // namespace quill::test
