#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "exporter/http_server.hpp"
#include "exporter/monitor.hpp"
#include "main/commands.hpp"
#include "main/signals.hpp"
#include "net/event_loop.hpp"
#include "net/resolver.hpp"
#include "net/socket.hpp"
#include "platform/try.hpp"
#include "protocol/address.hpp"
#include "server/server_list.hpp"

namespace quill::cli {

namespace {

// Outside the range Prometheus's exporters have taken (9100-9999), and clear of the game's own ports.
constexpr std::uint16_t DEFAULT_MONITOR_PORT = 29565;
// Probes a scrape may have in flight at once; more are answered 503 until some finish.
constexpr std::size_t MAX_PROBES_IN_FLIGHT = 1000;
constexpr double MAX_PROBE_TIMEOUT = 60;
constexpr auto METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

struct MonitorCommandOptions {
    std::vector<std::string> addresses;
    std::optional<std::string> list;
    std::string listen = fmt::format("127.0.0.1:{}", DEFAULT_MONITOR_PORT);
    double interval = 15;
    double timeout = 5;
};

std::chrono::milliseconds seconds_of(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

struct ListenAddress {
    net::SocketAddress socket;
    std::string host;  // as a URL names it
};

Result<ListenAddress> listen_address(const std::string& text) {
    auto address = protocol::parse_address(text);
    if (!address) return wrap(address.error(), "--listen {}", text);
    const std::string host = address->host == "localhost" ? "127.0.0.1" : address->host;
    auto numeric = net::numeric_address(host, address->port.value_or(DEFAULT_MONITOR_PORT));
    if (!numeric) return fail(ErrorKind::Usage, "--listen {}: the host must be an IP address", text);
    return ListenAddress{*numeric, numeric->family() == AF_INET6 ? "[" + host + "]" : host};
}

// What a list file looked like when it was read, to notice a change.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};

FileStamp stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

class ServerSource {
public:
    ServerSource(std::vector<std::string> addresses, std::optional<std::filesystem::path> list)
        : addresses_(std::move(addresses)), list_(std::move(list)) {}

    bool has_list() const { return list_.has_value(); }
    const std::filesystem::path& list() const { return *list_; }
    bool changed() const { return list_ && stamp_of(*list_) != stamp_; }

    Result<std::vector<exporter::MonitoredServer>> read() {
        std::vector<exporter::MonitoredServer> servers;
        if (list_) {
            stamp_ = stamp_of(*list_);
            auto file = QUILL_TRY(server::load_list_file(*list_));
            if (file.parse_error) return wrap(*file.parse_error, "{} is not a valid server list", list_->string());
            servers = exporter::servers_from_list(file.list);
        }
        for (const auto& text : addresses_) servers.push_back(QUILL_TRY(exporter::server_from_address(text)));
        return servers;
    }

private:
    std::vector<std::string> addresses_;
    std::optional<std::filesystem::path> list_;
    FileStamp stamp_;
};

// A probe's time-out: the one asked for, else the scrape's own (Prometheus says it in a header)
// less half a second for the way back, at most the monitor's.
Result<std::chrono::milliseconds> probe_timeout(const exporter::HttpRequest& request, double monitor_timeout) {
    if (auto asked = request.query.find("timeout"); asked != request.query.end()) {
        char* end = nullptr;
        const double seconds = std::strtod(asked->second.c_str(), &end);
        if (asked->second.empty() || *end != '\0' || !(seconds > 0) || seconds > MAX_PROBE_TIMEOUT) {
            return fail(ErrorKind::Usage, "timeout must be seconds above 0 and at most {}", MAX_PROBE_TIMEOUT);
        }
        return seconds_of(seconds);
    }
    double seconds = monitor_timeout;
    if (auto scrape = request.headers.find("x-prometheus-scrape-timeout-seconds"); scrape != request.headers.end()) {
        char* end = nullptr;
        const double given = std::strtod(scrape->second.c_str(), &end);
        if (*end == '\0' && given > 0) seconds = std::clamp(given - 0.5, 0.5, seconds);
    }
    return seconds_of(seconds);
}

exporter::HttpResponse text(unsigned status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body) + "\n"};
}

Status run_monitor(const MonitorCommandOptions& options) {
    if (!(options.interval >= 0.1) || options.interval > 86'400) {
        return fail(ErrorKind::Usage, "--interval must be at least 0.1 and at most 86400 seconds");
    }
    if (!(options.timeout > 0) || options.timeout > 600) {
        return fail(ErrorKind::Usage, "--timeout must be above 0 and at most 600 seconds");
    }
    const auto address = QUILL_TRY(listen_address(options.listen));
    std::optional<std::filesystem::path> list;
    if (options.list) {
        list = *options.list;
    } else if (options.addresses.empty()) {
        list = server::list_path();
    }
    ServerSource source(options.addresses, list);
    auto servers = QUILL_TRY(source.read());

    net::raise_open_file_limit();
    net::EventLoop loop;
    auto resolver = QUILL_TRY(net::Resolver::create(net::dns_servers_setting()));
    loop.add_source(resolver);
    exporter::Monitor monitor(loop, &resolver,
                              {.interval = seconds_of(options.interval), .timeout = seconds_of(options.timeout)});
    const std::size_t watched = servers.size();
    monitor.set_servers(std::move(servers));

    auto handle = [&](const exporter::HttpRequest& request, exporter::HttpRespond respond) {
        if (request.path == "/metrics") {
            respond({200, METRICS_TYPE, {}, monitor.metrics()});
        } else if (request.path == "/probe") {
            auto target = request.query.find("target");
            if (target == request.query.end() || target->second.empty()) {
                return respond(text(400, "the target parameter is missing"));
            }
            auto server = exporter::server_from_address(target->second);
            if (!server) return respond(text(400, server.error().chain()));
            auto timeout = probe_timeout(request, options.timeout);
            if (!timeout) return respond(text(400, timeout.error().chain()));
            if (monitor.probes_in_flight() >= MAX_PROBES_IN_FLIGHT) {
                return respond(text(503, "too many probes in flight"));
            }
            monitor.probe(std::move(*server), *timeout, [respond](std::string metrics) {
                respond({200, METRICS_TYPE, std::move(metrics)});
            });
        } else if (request.path == "/") {
            respond({200, "text/html; charset=utf-8", {}, monitor.page()});
        } else if (request.path == "/api/servers") {
            respond({200, "application/json", {}, monitor.servers_json()});
        } else if (request.path == "/healthz") {
            respond(text(200, "ok"));
        } else {
            respond(text(404, "not found"));
        }
    };
    auto http = exporter::HttpServer::start(loop, address.socket, handle);
    if (!http) return wrap(http.error(), "listen on {}", options.listen);

    bool stopping = false;
    auto reload = [&] {
        auto fresh = source.read();
        if (!fresh) {
            print_diagnostic(fmt::format("monitor: reload {}: {}; the servers stay as they were",
                                         source.list().string(), fresh.error().chain()));
            return;
        }
        const std::size_t count = fresh->size();
        monitor.set_servers(std::move(*fresh));
        print_diagnostic(fmt::format("monitor: reloaded {} ({} servers)", source.list().string(), count));
    };
    SignalWatch signals(loop, {SIGINT, SIGTERM, SIGHUP}, [&](int signal) {
        if (signal == SIGHUP) {
            if (source.has_list()) reload();
        } else {
            stopping = true;
        }
    });
    // The list is looked at once a second; an editor's save or `servers add` shows within that.
    std::function<void()> watch_list = [&] {
        if (source.changed()) reload();
        loop.after(std::chrono::seconds(1), watch_list);
    };
    if (source.has_list()) loop.after(std::chrono::seconds(1), watch_list);

    monitor.start();
    print_diagnostic(
        fmt::format("monitor: listening on http://{}:{}/ ({} servers)", address.host, (*http)->port(), watched));
    auto ran = loop.run_until([&] { return stopping; });
    loop.remove_source(resolver);
    return ran;
}

}  // namespace

void add_monitor(Commands& commands) {
    auto [command, options] =
        commands.add(commands.app(), "monitor", "持续探测服务器并提供 Prometheus 指标与状态页", run_monitor);
    command->add_option("ADDRESS", options.addresses, "要探测的服务器地址（默认：已保存的服务器列表）")
        ->check(server_address());
    command->add_option("--list", options.list, "服务器列表文件（servers.json 格式；变更或 SIGHUP 时重新读取）");
    command->add_option("--listen", options.listen, "HTTP 监听地址 HOST:PORT（默认仅本机）")->capture_default_str();
    command->add_option("--interval", options.interval, "每轮探测的间隔秒数")->capture_default_str();
    command->add_option("--timeout", options.timeout, "每个服务器的超时秒数")->capture_default_str();
}

}  // namespace quill::cli
