// `quill servers ping --timeout 2` over 1,000 loopback servers served by one process: a fifth
// answer at once, a fifth answer 100 ms late, a fifth accept and stay silent, a fifth
// refuse, a fifth answer garbage. Reports the run's wall time and peak resident memory, and
// checks every line.
// With at most 256 pings in flight, the 200 silent servers hold 200 slots for the whole time-out
// and the late ones cycle through the rest, so the run takes the time-out plus the time the last
// silent server waits for a slot: the later the late servers answer, the longer that wait.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SERVERS = 1000;
constexpr auto LATE_DELAY = std::chrono::milliseconds(100);
enum Kind { ANSWER, LATE, SILENT, REFUSE, GARBAGE };
Kind kind_of(int i) { return static_cast<Kind>(i % 5); }

// Handshake (17 bytes for host 127.0.0.1) and status request (2) arrive first, the ping (10) later.
constexpr std::size_t REQUEST_BYTES = 19;
constexpr std::size_t PING_BYTES = 10;

std::vector<std::uint8_t> frame(int id, const std::string& body_text, bool as_string) {
    std::vector<std::uint8_t> body;
    auto varint = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    };
    varint(body, static_cast<std::uint32_t>(id));
    if (as_string) varint(body, static_cast<std::uint32_t>(body_text.size()));
    body.insert(body.end(), body_text.begin(), body_text.end());
    std::vector<std::uint8_t> out;
    varint(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string status_json(int i) {
    return fmt::format(
        R"({{"version":{{"name":"1.21.1","protocol":767}},"players":{{"max":100,"online":5}},"description":{{"text":"fleet {}"}}}})",
        i);
}

struct Conn {
    int server = 0;
    Clock::time_point accepted;
    std::size_t received = 0;
    bool status_sent = false;
    bool pong_sent = false;
};

void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The fleet: one process, one epoll loop, every server. Writes the ports to `out` and serves
// until killed.
[[noreturn]] void serve(int out) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::uint16_t> ports;
    std::vector<int> listeners;
    for (int i = 0; i < SERVERS; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ports.push_back(ntohs(addr.sin_port));
        listeners.push_back(fd);
        if (kind_of(i) == REFUSE) continue;  // bound, never listening
        ::listen(fd, 128);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (1ULL << 32) | static_cast<std::uint64_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    (void)!::write(out, ports.data(), ports.size() * sizeof(std::uint16_t));
    ::close(out);

    std::map<int, Conn> conns;
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(ep, events, 256, 5);
        const auto now = Clock::now();
        for (int k = 0; k < n; ++k) {
            const auto data = events[k].data.u64;
            if ((data >> 32) == 1) {
                const int server = static_cast<int>(data & 0xFFFFFFFF);
                for (;;) {
                    int fd = ::accept4(listeners[static_cast<std::size_t>(server)], nullptr, nullptr,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    conns[fd] = Conn{server, now};
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u64 = static_cast<std::uint64_t>(fd);
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            const int fd = static_cast<int>(data);
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            Conn& c = it->second;
            std::uint8_t buf[4096];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                ::close(fd);
                conns.erase(it);
                continue;
            }
            c.received += static_cast<std::size_t>(got);
            const Kind kind = kind_of(c.server);
            if (kind == GARBAGE) {
                const std::string text = "HTTP/1.1 400 Bad Request\r\n\r\n";
                send_all(fd, std::vector<std::uint8_t>(text.begin(), text.end()));
                ::close(fd);
                conns.erase(it);
                continue;
            }
            if (kind == ANSWER && !c.status_sent && c.received >= REQUEST_BYTES) {
                send_all(fd, frame(0x00, status_json(c.server), true));
                c.status_sent = true;
            }
            if (c.status_sent && !c.pong_sent && c.received >= REQUEST_BYTES + PING_BYTES) {
                send_all(fd, frame(0x01, std::string(8, '\0'), false));
                c.pong_sent = true;
            }
        }
        for (auto& [fd, c] : conns) {
            if (kind_of(c.server) == LATE && !c.status_sent && c.received >= REQUEST_BYTES &&
                now - c.accepted >= LATE_DELAY) {
                send_all(fd, frame(0x00, status_json(c.server), true));
                c.status_sent = true;
            }
        }
    }
}

struct Fleet {
    pid_t pid = 0;
    std::vector<std::uint16_t> ports;
    fs::path home;
};

const Fleet& fleet() {
    static const Fleet f = [] {
        Fleet f;
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        f.pid = ::fork();
        if (f.pid == 0) {
            ::close(fds[0]);
            serve(fds[1]);
        }
        ::close(fds[1]);
        f.ports.resize(SERVERS);
        auto* bytes = reinterpret_cast<char*>(f.ports.data());
        std::size_t have = 0;
        while (have < f.ports.size() * sizeof(std::uint16_t)) {
            const ssize_t n = ::read(fds[0], bytes + have, f.ports.size() * sizeof(std::uint16_t) - have);
            if (n <= 0) std::abort();
            have += static_cast<std::size_t>(n);
        }
        ::close(fds[0]);
        f.home = fs::temp_directory_path() / fmt::format("quill-ping-bench-{}", ::getpid());
        fs::create_directories(f.home / ".quill");
        std::string list = "{\"servers\": [";
        for (int i = 0; i < SERVERS; ++i) {
            list += fmt::format("{}{{\"name\": \"s{}\", \"address\": \"127.0.0.1\", \"port\": {}}}", i ? "," : "", i,
                                f.ports[static_cast<std::size_t>(i)]);
        }
        list += "]}";
        std::ofstream(f.home / ".quill" / "servers.json") << list;
        std::atexit([] {
            ::kill(fleet().pid, SIGKILL);
            ::waitpid(fleet().pid, nullptr, 0);
            fs::remove_all(fleet().home);
        });
        return f;
    }();
    return f;
}

struct Run {
    double wall_s = 0;
    double max_rss_mib = 0;
    double cpu_s = 0;
    std::string out;
    int status = -1;
};

Run run_ping(const Fleet& f) {
    std::vector<std::string> args = {QUILL_BINARY, "servers", "ping", "--timeout", "2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("HOME=")) env_text.emplace_back(*e);
    }
    env_text.push_back("HOME=" + f.home.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Run run;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return run;
    }
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    run.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Lines of servers that answered must carry their own description; the others an error.
int wrong_lines(const std::string& out, int& answered) {
    answered = 0;
    int wrong = 0;
    std::size_t start = 0;
    const std::regex ok(R"(\[(\d+)\] s(\d+) \| \d+ms \| 1\.21\.1 \| 5/100 \| fleet (\d+))");
    const std::regex timed_out(R"(\[(\d+)\] s(\d+) \| error: timed out after 2 s)");
    const std::regex error(R"(\[(\d+)\] s(\d+) \| error: .+)");
    for (int i = 0; i < SERVERS; ++i) {
        const auto end = out.find('\n', start);
        if (end == std::string::npos) return wrong + (SERVERS - i);
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        const std::string idx = std::to_string(i);
        switch (kind_of(i)) {
            case ANSWER:
            case LATE:
                if (std::regex_match(line, m, ok) && m[1] == idx && m[2] == idx && m[3] == idx) {
                    ++answered;
                } else {
                    ++wrong;
                }
                break;
            case SILENT:
                if (!std::regex_match(line, m, timed_out) || m[1] != idx) ++wrong;
                break;
            case REFUSE:
            case GARBAGE:
                if (!std::regex_match(line, m, error) || m[1] != idx || line.find("timed out") != std::string::npos)
                    ++wrong;
                break;
        }
    }
    return wrong;
}

void BM_ServersPingThousandLoopback(benchmark::State& state) {
    const Fleet& f = fleet();
    double worst_wall = 0;
    double worst_rss = 0;
    double worst_cpu = 0;
    int answered = 0;
    int wrong = 0;
    for (auto _ : state) {
        Run run = run_ping(f);
        state.SetIterationTime(run.wall_s);
        worst_wall = std::max(worst_wall, run.wall_s);
        worst_rss = std::max(worst_rss, run.max_rss_mib);
        worst_cpu = std::max(worst_cpu, run.cpu_s);
        wrong += wrong_lines(run.out, answered);
        if (run.status != 0) ++wrong;
    }
    state.counters["worst_wall_s"] = worst_wall;
    state.counters["peak_rss_MiB"] = worst_rss;
    state.counters["worst_cpu_s"] = worst_cpu;
    state.counters["answered"] = answered;
    state.counters["wrong_lines"] = wrong;
    fmt::print(stderr,
               "servers ping, {} loopback servers, --timeout 2: worst wall {:.3f} s, "
               "worst processor time {:.3f} s, peak memory {:.1f} MiB, {} answered, {} wrong lines\n",
               SERVERS, worst_wall, worst_cpu, worst_rss, answered, wrong);
    if (wrong != 0) state.SkipWithError("some ping lines were wrong");
}
BENCHMARK(BM_ServersPingThousandLoopback)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
