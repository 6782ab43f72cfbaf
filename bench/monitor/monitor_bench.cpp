// `quill monitor` watching 10,000 loopback servers (--interval 15 --timeout 5) as the whole process
// a user runs. A monitor is left running for months next to what it watches, so a round has to be
// cheap and the process small:
// - one round of status pings: at most 1 s of processor time (user + system, start-up included)
//   and a peak resident set of at most 64 MiB; every server must come out up;
// - one GET /metrics of the 10,000 servers: its wall time (median of several) and the body size;
// - 100 scrapes at once: how many are answered in full, and how long they all take.
// The servers are a status farm of two forked processes on 127.0.0.2 and 127.0.0.3, one
// listening socket per server, each answering the status request and the ping.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quill::bench;

constexpr int SERVERS = 10'000;
constexpr const char* FARM_ADDRESSES[] = {"127.0.0.2", "127.0.0.3"};
constexpr int FARMS = static_cast<int>(std::size(FARM_ADDRESSES));
// Below the kernel's ephemeral range (32768 up), so quill's own connections never hold one.
constexpr unsigned FIRST_PORT = 20'000;
constexpr unsigned LAST_PORT = 32'767;
constexpr int SCRAPE_REPETITIONS = 7;
constexpr int CONCURRENT_SCRAPES = 100;
constexpr std::string_view STATUS_JSON =
    R"({"version":{"name":"1.21.1","protocol":767},"players":{"max":20,"online":3},"description":"bench"})";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---- the status farm ----

// In memory shared with the farms, to know when every server has answered.
struct FarmCounters {
    std::atomic<long> statuses{0};
    std::atomic<long> pongs{0};
};

void append_varint(std::string& out, std::uint32_t value) {
    do {
        auto byte = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value != 0);
}

// 1: read into `value` and `pos` moved past it; 0: more bytes needed; -1: malformed.
int read_varint(std::string_view in, std::size_t& pos, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
        if (pos + static_cast<std::size_t>(i) >= in.size()) return 0;
        const auto byte = static_cast<unsigned char>(in[pos + static_cast<std::size_t>(i)]);
        value |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            pos += static_cast<std::size_t>(i) + 1;
            return 1;
        }
    }
    return -1;
}

std::string frame(std::uint32_t id, std::string_view body) {
    std::string payload;
    append_varint(payload, id);
    payload += body;
    std::string out;
    append_varint(out, static_cast<std::uint32_t>(payload.size()));
    return out + payload;
}

class Farm {
public:
    explicit Farm(FarmCounters& counters) : counters_(counters) {
        std::string body;
        append_varint(body, static_cast<std::uint32_t>(STATUS_JSON.size()));
        body += STATUS_JSON;
        status_frame_ = frame(0x00, body);
    }

    // The ports it listens on (as many as it could bind, up to `count`).
    std::vector<std::uint16_t> listen(const char* address, int count) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        sockaddr_in socket_address{};
        socket_address.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &socket_address.sin_addr);
        std::vector<std::uint16_t> ports;
        for (unsigned port = FIRST_PORT; static_cast<int>(ports.size()) < count && port <= LAST_PORT; ++port) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            socket_address.sin_port = htons(static_cast<std::uint16_t>(port));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) != 0 ||
                ::listen(fd, 64) != 0) {
                ::close(fd);  // taken by something else: the next port
                continue;
            }
            connection(fd).listener = true;
            watch(fd, EPOLL_CTL_ADD, EPOLLIN);
            ports.push_back(static_cast<std::uint16_t>(port));
        }
        return ports;
    }

    [[noreturn]] void run() {
        epoll_event events[512];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 512, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (connections_[static_cast<std::size_t>(fd)].listener) {
                    accept_all(fd);
                } else {
                    serve(fd, events[i].events);
                }
            }
        }
    }

private:
    struct Connection {
        bool listener = false;
        bool open = false;
        int frames = 0;
        std::string in;
        std::string out;
    };

    Connection& connection(int fd) {
        if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(static_cast<std::size_t>(fd) + 1);
        return connections_[static_cast<std::size_t>(fd)];
    }

    void watch(int fd, int op, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, op, fd, &event);
    }

    void accept_all(int listener) {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or out of descriptors until some close
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connection(fd) = Connection{.open = true};
            watch(fd, EPOLL_CTL_ADD, EPOLLIN);
        }
    }

    void close_connection(int fd) {
        ::close(fd);  // also leaves the epoll set
        connections_[static_cast<std::size_t>(fd)] = Connection{};
    }

    void serve(int fd, std::uint32_t events) {
        Connection& c = connections_[static_cast<std::size_t>(fd)];
        if (events & EPOLLOUT) {
            if (!flush(fd, c)) return close_connection(fd);
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    c.in.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                return close_connection(fd);  // the client closed (or reset)
            }
            if (!take_frames(c) || !flush(fd, c)) return close_connection(fd);
        }
    }

    // Handshake, status request, ping: answers the 2nd and the 3rd frame.
    bool take_frames(Connection& c) {
        std::size_t consumed = 0;
        for (;;) {
            std::size_t pos = consumed;
            std::uint32_t length = 0;
            const int got = read_varint(c.in, pos, length);
            if (got < 0 || (got > 0 && (length == 0 || length > 32'768))) return false;
            if (got == 0 || c.in.size() - pos < length) break;
            std::string_view payload(c.in.data() + pos, length);
            consumed = pos + length;
            std::size_t id_end = 0;
            std::uint32_t id = 0;
            if (read_varint(payload, id_end, id) != 1) return false;
            const std::string_view body = payload.substr(id_end);
            switch (++c.frames) {
                case 1:
                    if (id != 0x00) return false;
                    break;
                case 2:
                    if (id != 0x00 || !body.empty()) return false;
                    c.out += status_frame_;
                    counters_.statuses.fetch_add(1, std::memory_order_relaxed);
                    break;
                case 3:
                    if (id != 0x01 || body.size() != 8) return false;
                    c.out += frame(0x01, body);
                    counters_.pongs.fetch_add(1, std::memory_order_relaxed);
                    break;
                default: return false;
            }
        }
        c.in.erase(0, consumed);
        return true;
    }

    bool flush(int fd, Connection& c) {
        const bool was_waiting = !c.out.empty();
        while (!c.out.empty()) {
            const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
                watch(fd, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
                return true;
            }
            c.out.erase(0, static_cast<std::size_t>(n));
        }
        if (was_waiting) watch(fd, EPOLL_CTL_MOD, EPOLLIN);
        return true;
    }

    FarmCounters& counters_;
    std::string status_frame_;
    int epoll_ = -1;
    std::vector<Connection> connections_;
};

// Forks a farm of `count` servers on `address`; the ports it bound come back through a pipe.
pid_t start_farm(const char* address, int count, FarmCounters& counters, std::vector<std::uint16_t>& ports) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(pipe_fds[0]);
        raise_open_file_limit();
        Farm farm(counters);
        const auto bound = farm.listen(address, count);
        const auto* data = reinterpret_cast<const char*>(bound.data());
        std::size_t left = bound.size() * sizeof(std::uint16_t);
        while (left > 0) {
            const ssize_t n = ::write(pipe_fds[1], data, left);
            if (n <= 0) ::_exit(1);
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(pipe_fds[1]);
        farm.run();
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return -1;
    }
    std::string bytes;
    char buffer[8192];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ports.resize(bytes.size() / sizeof(std::uint16_t));
    std::memcpy(ports.data(), bytes.data(), ports.size() * sizeof(std::uint16_t));
    return pid;
}

// ---- HTTP over raw sockets ----

int connect_loopback(std::uint16_t port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    if (blocking) {
        const timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string request_for(std::string_view path) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
}

struct Head {
    int status = 0;
    long content_length = -1;
};

Head parse_head(std::string_view head) {
    Head parsed;
    if (head.size() >= 12 && head.starts_with("HTTP/1."))
        parsed.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        parsed.content_length = std::strtol(lower.c_str() + at + 17, nullptr, 10);
    }
    return parsed;
}

struct Answer {
    Head head;
    std::string body;
    bool full() const {
        return head.content_length >= 0 && body.size() == static_cast<std::size_t>(head.content_length);
    }
};

// One whole GET: connect, request, read until the server closes.
std::optional<Answer> http_get(std::uint16_t port, std::string_view path) {
    const int fd = connect_loopback(port, true);
    if (fd < 0) return std::nullopt;
    const std::string request = request_for(path);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string raw;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return Answer{parse_head(std::string_view(raw).substr(0, end + 2)), raw.substr(end + 4)};
}

std::optional<double> metric(std::string_view body, std::string_view name) {
    const std::string line_start = fmt::format("\n{} ", name);
    const auto at = body.find(line_start);
    if (at == std::string_view::npos) return std::nullopt;
    return std::strtod(std::string(body.substr(at + line_start.size(), 40)).c_str(), nullptr);
}

int servers_up(std::string_view body) {
    int up = 0;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = body.substr(pos, end - pos);
        if (line.starts_with("quill_server_up{") && line.ends_with("} 1")) ++up;
        pos = end + 1;
    }
    return up;
}

struct ConcurrentResult {
    int answered = 0;  // status 200 with the whole body
    double seconds = 0;
};

// `count` connections opened at once, each asking for `path`, all read on one poll loop.
ConcurrentResult concurrent_gets(std::uint16_t port, std::string_view path, int count) {
    struct Scrape {
        int fd = -1;
        std::size_t sent = 0;
        std::string head;
        bool in_body = false;
        Head parsed;
        std::size_t body = 0;
        bool done = false;
    };
    const std::string request = request_for(path);
    const auto start = Clock::now();
    std::vector<Scrape> scrapes(static_cast<std::size_t>(count));
    for (auto& s : scrapes) {
        s.fd = connect_loopback(port, false);
        s.done = s.fd < 0;
    }
    const auto deadline = start + std::chrono::seconds(120);
    std::vector<char> buffer(1 << 16);
    std::vector<pollfd> fds;
    std::vector<Scrape*> owners;
    while (Clock::now() < deadline) {
        fds.clear();
        owners.clear();
        for (auto& s : scrapes) {
            if (s.done) continue;
            fds.push_back({s.fd, static_cast<short>(s.sent < request.size() ? POLLOUT : POLLIN), 0});
            owners.push_back(&s);
        }
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Scrape& s = *owners[i];
            if (s.sent < request.size()) {
                const ssize_t n = ::send(s.fd, request.data() + s.sent, request.size() - s.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    s.sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN) {
                    s.done = true;
                }
                continue;
            }
            const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) {
                s.done = true;
                continue;
            }
            const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
            if (s.in_body) {
                s.body += got.size();
                continue;
            }
            s.head += got;
            if (const auto end = s.head.find("\r\n\r\n"); end != std::string::npos) {
                s.in_body = true;
                s.body = s.head.size() - (end + 4);
                s.parsed = parse_head(std::string_view(s.head).substr(0, end + 2));
            }
        }
    }
    ConcurrentResult result;
    result.seconds = seconds_since(start);
    for (auto& s : scrapes) {
        if (s.fd >= 0) ::close(s.fd);
        if (s.done && s.parsed.status == 200 && s.parsed.content_length >= 0 &&
            s.body == static_cast<std::size_t>(s.parsed.content_length)) {
            ++result.answered;
        }
    }
    return result;
}

// Ends what the run started, however it ends.
struct Cleanup {
    std::vector<pid_t> farms;
    pid_t quill = -1;
    fs::path dir = temporary_directory("quill-monitor-bench");
    void* shared = nullptr;
    std::size_t shared_size = 0;

    // SIGTERM, as a user stops it; the exit is told when it is not a clean one.
    void stop_quill() {
        if (quill < 0) return;
        int status = 0;
        if (!stop(quill, status)) fmt::print("quill monitor did not stop 10 s after SIGTERM; killed it\n");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fmt::print("quill monitor ended with {} after SIGTERM\n", exit_text(status));
        }
        quill = -1;
    }

    ~Cleanup() {
        if (quill >= 0) {
            ::kill(quill, SIGKILL);
            ::waitpid(quill, nullptr, 0);
        }
        for (pid_t pid : farms) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (shared != nullptr) ::munmap(shared, shared_size);
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
};

void BM_MonitorTenThousandServers(benchmark::State& state) {
    Cleanup cleanup;
    if (cleanup.dir.empty()) {
        state.SkipWithError("could not make a temporary directory");
        return;
    }
    const fs::path dir = cleanup.dir;

    cleanup.shared_size = sizeof(FarmCounters) * FARMS;
    cleanup.shared = ::mmap(nullptr, cleanup.shared_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (cleanup.shared == MAP_FAILED) {
        cleanup.shared = nullptr;
        state.SkipWithError("mmap failed");
        return;
    }
    auto* counters = static_cast<FarmCounters*>(cleanup.shared);
    for (int f = 0; f < FARMS; ++f) new (&counters[f]) FarmCounters;
    const auto answered = [&](auto member) {
        long total = 0;
        for (int f = 0; f < FARMS; ++f) total += (counters[f].*member).load();
        return total;
    };

    std::string list = "{\"servers\": [\n";
    int listed = 0;
    for (int f = 0; f < FARMS; ++f) {
        const int share = SERVERS / FARMS + (f < SERVERS % FARMS ? 1 : 0);
        std::vector<std::uint16_t> ports;
        const pid_t farm = start_farm(FARM_ADDRESSES[f], share, counters[f], ports);
        if (farm > 0) cleanup.farms.push_back(farm);
        if (farm < 0 || static_cast<int>(ports.size()) != share) {
            state.SkipWithError(
                fmt::format("the farm on {} listens on {} of {} ports", FARM_ADDRESSES[f], ports.size(), share)
                    .c_str());
            return;
        }
        for (auto port : ports) {
            list += fmt::format("{}  {{\"name\": \"s{}\", \"address\": \"{}\", \"port\": {}}}",
                                listed == 0 ? "" : ",\n", listed, FARM_ADDRESSES[f], port);
            ++listed;
        }
    }
    list += "\n]}\n";
    const fs::path list_path = dir / "servers.json";
    std::ofstream(list_path) << list;

    std::uint16_t http_port = 0;
    double cpu_at_spawn = 0, cpu_round = 0, rss_round = 0, rss_before_poll = 0, round_seconds = 0;
    int up = 0, polls = 0;
    Clock::time_point spawned;
    for (auto _ : state) {
        spawned = Clock::now();
        cleanup.quill = spawn({QUILL_BINARY, "monitor", "--list", list_path.string(), "--listen", "127.0.0.1:0",
                               "--interval", "15", "--timeout", "5"},
                              environment_with_home(dir), dir / "monitor.out", dir / "monitor.err");
        if (cleanup.quill < 0) {
            state.SkipWithError("could not start quill");
            break;
        }
        cpu_at_spawn = cpu_seconds(cleanup.quill);
        std::string error;
        int status = 0;
        const std::regex listening(R"(monitor: listening on http://127\.0\.0\.1:([0-9]+)/ \(([0-9]+) servers\))");
        while (http_port == 0 && error.empty()) {
            std::smatch m;
            const std::string err = read_file(dir / "monitor.err");
            if (std::regex_search(err, m, listening)) {
                http_port = static_cast<std::uint16_t>(std::stoi(m[1]));
                if (std::stoi(m[2]) != SERVERS) error = fmt::format("quill monitor watches {} servers", m[2].str());
            } else if (exited(cleanup.quill, status)) {
                error = fmt::format("quill monitor ended ({}) before listening: {}", exit_text(status), err);
                cleanup.quill = -1;
            } else if (seconds_since(spawned) > 30) {
                error = "quill monitor did not say where it listens within 30 s: " + err;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // /metrics is asked only once the farm has sent every pong (or after 20 s), so that the
        // scrapes themselves add little to the round's processor time.
        while (error.empty()) {
            if (exited(cleanup.quill, status)) {
                error = fmt::format("quill monitor ended during the first round ({}): {}", exit_text(status),
                                    read_file(dir / "monitor.err"));
                cleanup.quill = -1;
                break;
            }
            if (seconds_since(spawned) > 60) {
                error = fmt::format("no round finished within 60 s ({} statuses and {} pongs sent)",
                                    answered(&FarmCounters::statuses), answered(&FarmCounters::pongs));
                break;
            }
            if (answered(&FarmCounters::pongs) < SERVERS && seconds_since(spawned) < 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            ++polls;
            rss_before_poll = peak_rss_mib(cleanup.quill);
            auto metrics = http_get(http_port, "/metrics");
            if (metrics && metric(metrics->body, "quill_monitor_rounds_total").value_or(0) >= 1) {
                cpu_round = cpu_seconds(cleanup.quill) - cpu_at_spawn;
                rss_round = peak_rss_mib(cleanup.quill);
                round_seconds = metric(metrics->body, "quill_monitor_round_seconds").value_or(-1);
                up = servers_up(metrics->body);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    if (state.error_occurred()) return;
    fmt::print(
        "first round of {} servers: {} up, {:.3f} s wall (quill_monitor_round_seconds), {:.2f} s processor time "
        "(start-up and {} scrape(s) of /metrics included), peak {:.1f} MiB ({:.1f} MiB before the last scrape); the farm "
        "sent {} statuses and {} pongs\n",
        SERVERS, up, round_seconds, cpu_round, polls, rss_round, rss_before_poll, answered(&FarmCounters::statuses),
        answered(&FarmCounters::pongs));

    std::vector<double> scrape_ms;
    std::size_t body_bytes = 0;
    int full_scrapes = 0;
    const double cpu_before_scrapes = cpu_seconds(cleanup.quill);
    for (int i = 0; i < SCRAPE_REPETITIONS; ++i) {
        const auto start = Clock::now();
        auto metrics = http_get(http_port, "/metrics");
        scrape_ms.push_back(seconds_since(start) * 1000);
        if (metrics && metrics->head.status == 200 && metrics->full()) {
            ++full_scrapes;
            body_bytes = metrics->body.size();
        }
    }
    const double scrape_cpu_ms = (cpu_seconds(cleanup.quill) - cpu_before_scrapes) * 1000 / SCRAPE_REPETITIONS;
    std::sort(scrape_ms.begin(), scrape_ms.end());
    const double median_ms = scrape_ms[scrape_ms.size() / 2];
    fmt::print(
        "GET /metrics: median {:.1f} ms of {} ({:.1f} to {:.1f} ms), {} answered in full, body {} bytes ({:.2f} MiB), "
        "{:.1f} ms processor time each\n",
        median_ms, SCRAPE_REPETITIONS, scrape_ms.front(), scrape_ms.back(), full_scrapes, body_bytes,
        static_cast<double>(body_bytes) / (1 << 20), scrape_cpu_ms);

    const auto concurrent = concurrent_gets(http_port, "/metrics", CONCURRENT_SCRAPES);
    const double rss_after = peak_rss_mib(cleanup.quill);
    const double since_spawn = seconds_since(spawned);
    fmt::print(
        "{} scrapes at once: {} answered 200 in full, in {:.0f} ms; peak {:.1f} MiB after them ({:.1f} s "
        "after the start; the second round starts at 15 s)\n",
        CONCURRENT_SCRAPES, concurrent.answered, concurrent.seconds * 1000, rss_after, since_spawn);
    cleanup.stop_quill();

    state.counters["servers_up"] = up;
    state.counters["round_s"] = round_seconds;
    state.counters["round_cpu_s"] = cpu_round;
    state.counters["peak_rss_round_MiB"] = rss_round;
    state.counters["peak_rss_MiB"] = rss_after;
    state.counters["metrics_ms"] = median_ms;
    state.counters["metrics_MiB"] = static_cast<double>(body_bytes) / (1 << 20);
    state.counters["metrics_cpu_ms"] = scrape_cpu_ms;
    state.counters["concurrent_ok"] = concurrent.answered;
    state.counters["concurrent_ms"] = concurrent.seconds * 1000;
    if (up != SERVERS)
        state.SkipWithError(fmt::format("{} of {} servers up after the first round", up, SERVERS).c_str());
}
BENCHMARK(BM_MonitorTenThousandServers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
