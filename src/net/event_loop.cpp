#include "net/event_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "net/socket.hpp"

namespace quill::net {

namespace {

constexpr std::uint64_t pack(int fd, std::uint32_t generation) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) | (static_cast<std::uint64_t>(generation) << 32);
}

// Events and pollfd flags are the same bits on Linux; translated by name all the same.
short poll_events(std::uint32_t events) {
    short out = 0;
    if ((events & EPOLLIN) != 0) out |= POLLIN;
    if ((events & EPOLLOUT) != 0) out |= POLLOUT;
    if ((events & EPOLLERR) != 0) out |= POLLERR;
    if ((events & EPOLLHUP) != 0) out |= POLLHUP;
    if ((events & EPOLLPRI) != 0) out |= POLLPRI;
    return out;
}

std::uint32_t epoll_events(short events) {
    std::uint32_t out = 0;
    if ((events & POLLIN) != 0) out |= EPOLLIN;
    if ((events & POLLOUT) != 0) out |= EPOLLOUT;
    if ((events & POLLPRI) != 0) out |= EPOLLPRI;
    return out;
}

}  // namespace

EventLoop::EventLoop() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ < 0) setup_error_ = Error("event loop", system_error(errno));
}

EventLoop::~EventLoop() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Status EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
    if (setup_error_) return std::unexpected(*setup_error_);
    auto [it, fresh] = watches_.try_emplace(fd);
    Watch& watch = it->second;
    watch.events = events;
    watch.generation = ++next_generation_;
    watch.handler = std::move(handler);
    watch.source = 0;
    epoll_event event{};
    event.events = events;
    event.data.u64 = pack(fd, watch.generation);
    // The table may be stale both ways: a descriptor closed without being forgotten has left the
    // epoll set, and one never seen may already be in it through a duplicate.
    int rc = ::epoll_ctl(epoll_fd_, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    if (rc < 0 && (errno == EEXIST || errno == ENOENT)) {
        rc = ::epoll_ctl(epoll_fd_, errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    }
    if (rc < 0) {
        const int error = errno;
        watches_.erase(fd);
        return std::unexpected(system_error(error));
    }
    return {};
}

Status EventLoop::change(int fd, std::uint32_t events) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return fail("descriptor {} is not watched", fd);
    if (it->second.events == events) return {};
    it->second.events = events;
    epoll_event event{};
    event.events = events;
    event.data.u64 = pack(fd, it->second.generation);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) < 0) return std::unexpected(system_error(errno));
    return {};
}

void EventLoop::forget(int fd) {
    if (watches_.erase(fd) == 0) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::at(Clock::time_point when, Task task) {
    const TimerId id = next_timer_++;
    timers_.emplace(std::pair(when, id), std::move(task));
    timer_due_.emplace(id, when);
    return id;
}

void EventLoop::cancel(TimerId id) {
    auto it = timer_due_.find(id);
    if (it == timer_due_.end()) return;
    timers_.erase(std::pair(it->second, id));
    timer_due_.erase(it);
}

void EventLoop::post(Task task) { posted_.push_back(std::move(task)); }

void EventLoop::add_source(PollSource& source) { sources_.push_back({&source, {}}); }

void EventLoop::remove_source(PollSource& source) {
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.source == &source; });
    if (it == sources_.end()) return;
    for (const pollfd& p : it->fds) forget_source_fd(p.fd, static_cast<std::size_t>(it - sources_.begin()) + 1);
    sources_.erase(it);
}

bool EventLoop::busy() const { return !watches_.empty() || !timers_.empty() || !posted_.empty() || !sources_.empty(); }

// A number the source no longer lists may already belong to someone else: the source closed it
// and a socket opened since took the number.
void EventLoop::forget_source_fd(int fd, std::size_t source) {
    auto it = watches_.find(fd);
    if (it != watches_.end() && it->second.source == source) forget(fd);
}

// A source's descriptors are watched afresh every turn: the source may have closed one and opened
// another under the same number since the last, which the epoll set would not know.
void EventLoop::sync_sources() {
    for (std::size_t s = 0; s < sources_.size(); ++s) {
        std::vector<pollfd> fds;
        sources_[s].source->poll_fds(fds);
        for (const pollfd& old : sources_[s].fds) {
            const bool kept = std::any_of(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == old.fd; });
            if (!kept) forget_source_fd(old.fd, s + 1);
        }
        for (pollfd& p : fds) {
            p.revents = 0;
            const int fd = p.fd;
            auto watched = watch(fd, epoll_events(p.events), [this, s, fd](std::uint32_t events) {
                if (s >= sources_.size()) return;
                for (pollfd& q : sources_[s].fds) {
                    if (q.fd == fd) q.revents = static_cast<short>(q.revents | poll_events(events));
                }
            });
            // A descriptor that cannot be watched is reported to the source as failed.
            if (!watched) {
                p.revents = POLLERR;
            } else {
                watches_[fd].source = s + 1;
            }
        }
        sources_[s].fds = std::move(fds);
    }
}

Status EventLoop::run_once(std::optional<Clock::time_point> until) {
    if (setup_error_) return std::unexpected(*setup_error_);
    sync_sources();
    auto wake = until.value_or(Clock::time_point::max());
    if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first.first);
    for (const Source& s : sources_) {
        if (auto due = s.source->next_wake()) wake = std::min(wake, *due);
    }
    int wait_ms = -1;
    const auto now = Clock::now();
    if (!posted_.empty() || wake <= now) {
        wait_ms = 0;
    } else if (wake != Clock::time_point::max()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        wait_ms = static_cast<int>(std::min<std::int64_t>(ms, 60'000));
    }

    std::array<epoll_event, 256> events{};
    const int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_ms);
    if (ready < 0 && errno != EINTR) return std::unexpected(Error("event loop", system_error(errno)));
    for (int i = 0; i < std::max(ready, 0); ++i) {
        const int fd = static_cast<int>(static_cast<std::uint32_t>(events[i].data.u64));
        const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        auto it = watches_.find(fd);
        // Forgotten or replaced by an earlier handler of this turn.
        if (it == watches_.end() || it->second.generation != generation) continue;
        // A copy: the handler may forget itself.
        Handler handler = it->second.handler;
        handler(events[i].events);
    }
    for (std::size_t s = 0; s < sources_.size(); ++s) {
        std::vector<pollfd> fds = sources_[s].fds;
        sources_[s].source->process(fds);
    }
    run_timers();
    run_posted();
    return {};
}

void EventLoop::run_timers() {
    const auto now = Clock::now();
    const TimerId last = next_timer_;
    while (!timers_.empty()) {
        auto first = timers_.begin();
        // Timers set by the tasks of this turn wait for the next one.
        if (first->first.first > now || first->first.second >= last) break;
        Task task = std::move(first->second);
        timer_due_.erase(first->first.second);
        timers_.erase(first);
        task();
    }
}

void EventLoop::run_posted() {
    // Tasks may post more (a flush after an answer); a bounded number of rounds keeps one turn finite.
    for (int round = 0; round < 64 && !posted_.empty(); ++round) {
        std::vector<Task> tasks;
        tasks.swap(posted_);
        for (Task& task : tasks) task();
    }
}

Status EventLoop::run_until(const std::function<bool()>& done) {
    while (!done()) {
        if (!busy()) return {};
        if (auto turned = run_once(); !turned) return turned;
    }
    return {};
}

}  // namespace quill::net
