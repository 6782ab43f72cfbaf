#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>

#include "net/event_loop.hpp"

namespace quill::cli {

// Signals handled through the loop: blocked for the process and read from a signalfd, so no
// handler runs in the middle of a session's or a request's work. The mask is restored when this goes.
class SignalWatch {
public:
    SignalWatch(net::EventLoop& loop, std::initializer_list<int> signals, std::function<void(int)> on_signal)
        : loop_(loop) {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : signals) sigaddset(&set, signal);
        if (::sigprocmask(SIG_BLOCK, &set, &previous_) != 0) return;
        blocked_ = true;
        fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ < 0) return;
        (void)loop_.watch(fd_, EPOLLIN, [this, on_signal = std::move(on_signal)](std::uint32_t) {
            signalfd_siginfo info{};
            while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                on_signal(static_cast<int>(info.ssi_signo));
            }
        });
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() {
        if (fd_ >= 0) {
            loop_.forget(fd_);
            ::close(fd_);
        }
        if (blocked_) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    net::EventLoop& loop_;
    int fd_ = -1;
    bool blocked_ = false;
    sigset_t previous_{};
};

}  // namespace quill::cli
