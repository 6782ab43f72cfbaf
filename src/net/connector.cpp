#include "net/connector.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/socket.hpp"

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

Connector::Connector(std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout)
    : addresses_(interleave_families(std::move(addresses))), timeout_(timeout), deadline_(Clock::now() + timeout) {
    if (addresses_.empty()) {
        finish(std::unexpected(Error(ErrorKind::NotFound, "could not resolve to any addresses")));
        return;
    }
    start_next();
}

Connector::Connector(Connector&& other) noexcept
    : addresses_(std::move(other.addresses_)), timeout_(other.timeout_), deadline_(other.deadline_),
      next_start_(other.next_start_), next_(other.next_), winner_(other.winner_), attempts_(std::move(other.attempts_)),
      last_error_(std::move(other.last_error_)), outcome_(std::move(other.outcome_)) {
    other.attempts_.clear();
    other.outcome_.reset();
}

Connector& Connector::operator=(Connector&& other) noexcept {
    if (this != &other) {
        for (const auto& a : attempts_) ::close(a.fd);
        if (outcome_ && *outcome_) ::close(**outcome_);
        addresses_ = std::move(other.addresses_);
        timeout_ = other.timeout_;
        deadline_ = other.deadline_;
        next_start_ = other.next_start_;
        next_ = other.next_;
        winner_ = other.winner_;
        attempts_ = std::move(other.attempts_);
        last_error_ = std::move(other.last_error_);
        outcome_ = std::move(other.outcome_);
        other.attempts_.clear();
        other.outcome_.reset();
    }
    return *this;
}

Connector::~Connector() {
    for (const auto& a : attempts_) ::close(a.fd);
    // A socket that was won but never taken is still ours.
    if (outcome_ && *outcome_) ::close(**outcome_);
}

// Starts attempts until one is in progress (or connected at once) or the addresses run out.
void Connector::start_next() {
    while (next_ < addresses_.size()) {
        const std::size_t index = next_++;
        auto fd = start_connect(addresses_[index]);
        if (fd) {
            attempts_.push_back({*fd, index});
            next_start_ = Clock::now() + ATTEMPT_DELAY;
            return;
        }
        last_error_ = std::move(fd.error());
    }
    if (attempts_.empty()) finish(std::unexpected(std::move(*last_error_)));
}

void Connector::finish(Result<int> outcome) {
    for (const auto& a : attempts_) {
        if (!outcome || a.fd != *outcome) ::close(a.fd);
    }
    attempts_.clear();
    outcome_ = std::move(outcome);
}

void Connector::poll_fds(std::vector<pollfd>& fds) const {
    for (const auto& a : attempts_) fds.push_back({a.fd, POLLOUT, 0});
}

Connector::Clock::time_point Connector::next_wake() const {
    if (done()) return Clock::time_point::max();
    return next_ < addresses_.size() ? std::min(deadline_, next_start_) : deadline_;
}

void Connector::process(std::span<const pollfd> fds) {
    if (done()) return;
    for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        auto it = std::find_if(attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.fd == p.fd; });
        if (it == attempts_.end()) continue;
        if (auto connected = finish_connect(it->fd); connected) {
            winner_ = it->address;
            finish(it->fd);
            return;
        } else {
            last_error_ = std::move(connected.error());
        }
        ::close(it->fd);
        attempts_.erase(it);
        // A failure starts the next address at once rather than after the delay.
        if (next_ < addresses_.size()) start_next();
        if (done()) return;
    }
    const auto now = Clock::now();
    if (now >= deadline_) {
        finish(std::unexpected(Error(ErrorKind::TimedOut, timed_out_text(timeout_))));
        return;
    }
    if (next_ < addresses_.size() && now >= next_start_) start_next();
    if (!done() && attempts_.empty() && next_ >= addresses_.size()) finish(std::unexpected(std::move(*last_error_)));
}

Result<int> Connector::take() {
    auto outcome = std::move(*outcome_);
    outcome_.reset();
    return outcome;
}

Result<int> connect_any(std::vector<SocketAddress> addresses, std::chrono::milliseconds timeout) {
    Connector connector(std::move(addresses), timeout);
    std::vector<pollfd> fds;
    while (!connector.done()) {
        fds.clear();
        connector.poll_fds(fds);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(connector.next_wake() - Connector::Clock::now());
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR) return std::unexpected(system_error(errno));
        connector.process(fds);
    }
    return connector.take();
}

}  // namespace quill::net
