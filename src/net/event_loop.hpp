#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quill::net {

// The one wait of a thread's network work: sockets (epoll), timers and tasks posted for the next
// turn. Pings, sessions and servers' probes share it, so hundreds of connections run on one
// thread without a poll set rebuilt per wake. Handlers run on the thread that turns the loop;
// they may watch, forget, post and set timers, and may close descriptors they forgot.
class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    // Runs with the events that came (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, ...).
    using Handler = std::function<void(std::uint32_t events)>;
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    // Something that works in poll's terms (the resolver): asked for its descriptors before each
    // wait and handed their results after it, every turn, events or not.
    class PollSource {
    public:
        virtual ~PollSource() = default;
        virtual void poll_fds(std::vector<pollfd>& fds) const = 0;
        // When `process` must run even without events.
        virtual std::optional<Clock::time_point> next_wake() const = 0;
        virtual void process(std::span<const pollfd> fds) = 0;
    };

    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT; errors and hang-ups always come) until
    // forgotten. Watching a descriptor again replaces its handler.
    Status watch(int fd, std::uint32_t events, Handler handler);
    // Changes the events watched; the handler stays.
    Status change(int fd, std::uint32_t events);
    // Stops watching, before the descriptor is closed; events already gathered for it are dropped.
    void forget(int fd);

    // Runs `task` once `when` has come, in the turn after; cancelled ids are ignored.
    TimerId at(Clock::time_point when, Task task);
    TimerId after(std::chrono::milliseconds delay, Task task) { return at(Clock::now() + delay, std::move(task)); }
    void cancel(TimerId id);
    // Runs `task` at the end of this turn (or the next, when the loop is not turning).
    void post(Task task);

    void add_source(PollSource& source);
    void remove_source(PollSource& source);

    // One turn: waits until a descriptor is ready, a timer or a source is due, or `until`
    // passes, then runs what is ready and due. Fails only when the wait itself fails.
    Status run_once(std::optional<Clock::time_point> until = std::nullopt);
    // Turns until `done` holds (checked before each turn) or nothing is left to wait for.
    Status run_until(const std::function<bool()>& done);
    // Something is watched, timed, posted or polled.
    bool busy() const;

private:
    struct Watch {
        std::uint32_t events = 0;
        std::uint32_t generation = 0;
        Handler handler;
        // The poll source that watches it (its index + 1), 0 for a descriptor watched directly.
        std::size_t source = 0;
    };
    struct Source {
        PollSource* source;
        std::vector<pollfd> fds;
    };

    void run_timers();
    void run_posted();
    void sync_sources();
    void forget_source_fd(int fd, std::size_t source);

    int epoll_fd_ = -1;
    std::optional<Error> setup_error_;
    std::unordered_map<int, Watch> watches_;
    std::uint32_t next_generation_ = 0;
    std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
    std::unordered_map<TimerId, Clock::time_point> timer_due_;
    TimerId next_timer_ = 1;
    std::vector<Task> posted_;
    std::vector<Source> sources_;
};

}  // namespace quill::net
