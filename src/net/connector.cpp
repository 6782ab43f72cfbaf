#include "net/connector.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/socket.hpp"
#include "platform/try.hpp"

namespace quill::net {

std::vector<SocketAddress> interleave_families(std::vector<SocketAddress> addresses) {
    if (addresses.empty()) return addresses;
    const int first = addresses.front().family();
    std::vector<SocketAddress> same;
    std::vector<SocketAddress> other;
    for (auto& a : addresses) (a.family() == first ? same : other).push_back(a);
    std::vector<SocketAddress> out;
    out.reserve(addresses.size());
    for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
        if (i < same.size()) out.push_back(same[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

Connector::Connector(EventLoop& loop, std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout,
                     Done done)
    : loop_(&loop), addresses_(interleave_families(std::move(addresses))), timeout_(timeout), done_(std::move(done)) {
    if (addresses_.empty()) {
        finish(std::unexpected(Error(ErrorKind::NotFound, "could not resolve to any addresses")));
        return;
    }
    deadline_timer_ = loop_->after(timeout_, [this] {
        deadline_timer_.reset();
        finish(std::unexpected(Error(ErrorKind::TimedOut, timed_out_text(timeout_))));
    });
    start_next();
}

Connector::~Connector() {
    drop_attempts(-1);
    if (deadline_timer_) loop_->cancel(*deadline_timer_);
    if (next_timer_) loop_->cancel(*next_timer_);
    // A socket that was won but never reported is still ours.
    if (outcome_ && *outcome_) ::close((*outcome_)->fd);
}

void Connector::drop_attempts(int keep) {
    for (const auto& a : attempts_) {
        loop_->forget(a.fd);
        if (a.fd != keep) ::close(a.fd);
    }
    attempts_.clear();
}

// Starts attempts until one is in progress or the addresses run out.
void Connector::start_next() {
    if (next_timer_) {
        loop_->cancel(*next_timer_);
        next_timer_.reset();
    }
    while (!finished_ && next_ < addresses_.size()) {
        const std::size_t index = next_++;
        auto fd = start_connect(addresses_[index]);
        if (fd) {
            const int socket = *fd;
            auto watched = loop_->watch(socket, EPOLLOUT, [this, socket](std::uint32_t) { attempt_ready(socket); });
            if (watched) {
                attempts_.push_back({socket, index});
                if (next_ < addresses_.size()) {
                    next_timer_ = loop_->after(ATTEMPT_DELAY, [this] {
                        next_timer_.reset();
                        start_next();
                    });
                }
                return;
            }
            ::close(socket);
            fd = std::unexpected(std::move(watched.error()));
        }
        last_error_ = std::move(fd.error());
    }
    if (!finished_ && attempts_.empty()) {
        finish(std::unexpected(last_error_.value_or(Error(ErrorKind::NotFound, "could not resolve to any addresses"))));
    }
}

void Connector::attempt_ready(int fd) {
    auto it = std::find_if(attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.fd == fd; });
    if (finished_ || it == attempts_.end()) return;
    if (auto connected = finish_connect(fd); connected) {
        finish(Connected{fd, addresses_[it->address]});
        return;
    } else {
        last_error_ = std::move(connected.error());
    }
    loop_->forget(fd);
    ::close(fd);
    attempts_.erase(it);
    // A failure starts the next address at once rather than after the delay.
    if (next_ < addresses_.size()) {
        start_next();
    } else if (attempts_.empty()) {
        finish(std::unexpected(std::move(*last_error_)));
    }
}

void Connector::finish(Result<Connected> outcome) {
    if (finished_) return;
    finished_ = true;
    drop_attempts(outcome ? outcome->fd : -1);
    if (deadline_timer_) loop_->cancel(*deadline_timer_);
    if (next_timer_) loop_->cancel(*next_timer_);
    deadline_timer_.reset();
    next_timer_.reset();
    outcome_ = std::move(outcome);
    loop_->post([this, alive = std::weak_ptr<char>(alive_)] {
        if (alive.expired() || !outcome_) return;
        auto outcome = std::move(*outcome_);
        outcome_.reset();
        done_(std::move(outcome));
    });
}

Result<int> connect_any(std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout) {
    EventLoop loop;
    std::optional<Result<int>> result;
    Connector connector(loop, std::move(addresses), timeout, [&](Result<Connector::Connected> connected) {
        if (connected) {
            result.emplace(connected->fd);
        } else {
            result.emplace(std::unexpected(std::move(connected.error())));
        }
    });
    QUILL_TRY(loop.run_until([&] { return result.has_value(); }));
    if (!result) return fail("connect ended without an outcome");
    return std::move(*result);
}

}  // namespace quill::net
