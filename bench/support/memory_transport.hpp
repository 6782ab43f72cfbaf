#pragma once

// Transports for benchmarks that drive a Connection without a socket.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/connection.hpp"

namespace quill::bench {

// What one recv typically hands over from a busy socket.
inline constexpr std::size_t RECV_SIZE = 64 * 1024;

// Serves a recorded stream as a socket would, up to RECV_SIZE bytes per read; what the client
// writes is dropped.
class MemoryTransport final : public net::Transport {
public:
    explicit MemoryTransport(const net::Bytes& wire) : wire_(wire) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), wire_.size() - pos_, RECV_SIZE});
        std::memcpy(out.data(), wire_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Status write_all(std::span<const std::uint8_t>) override { return {}; }

private:
    const net::Bytes& wire_;
    std::size_t pos_ = 0;
};

// Records what is written; reads see the end of the stream.
class Capture final : public net::Transport {
public:
    explicit Capture(net::Bytes& out) : out_(out) {}
    Result<std::size_t> read_some(std::span<std::uint8_t>) override { return 0; }
    Status write_all(std::span<const std::uint8_t> bytes) override {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return {};
    }

private:
    net::Bytes& out_;
};

}  // namespace quill::bench
