#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quill::test {

// A DNS server on 127.0.0.1 (UDP, ephemeral port) that answers SRV and A questions from fixed
// tables: a name it knows gets its records (or an empty answer for other types), any other
// name "no such domain". Point the program at it with QUILL_DNS_SERVERS=servers().
class LoopbackDns {
public:
    struct Srv {
        std::string name;
        std::string target;
        std::uint16_t port = 0;
    };
    struct A {
        std::string name;
        std::string ipv4;
    };

    LoopbackDns(std::vector<Srv> srv, std::vector<A> a);
    ~LoopbackDns();
    LoopbackDns(const LoopbackDns&) = delete;
    LoopbackDns& operator=(const LoopbackDns&) = delete;

    std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every question asked, as "TYPE name" (TYPE is SRV, A, AAAA or the number).
    std::vector<std::string> questions() const;

private:
    void run();

    std::vector<Srv> srv_;
    std::vector<A> a_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> questions_;
    std::thread thread_;
};

}  // namespace quill::test
