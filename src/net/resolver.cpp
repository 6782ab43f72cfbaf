#include "net/resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include <ares.h>

#include "platform/library.hpp"

namespace quill::net {

namespace {

// c-ares, loaded on first use rather than at start-up (as libcrypto is): only pings and
// logins look names up, and every other command would pay for mapping it. The pointer types
// come from the header, so they cannot drift from it.
struct CAres {
// clang-format off
#define QUILL_CARES_FUNCTIONS(X)                                                                                 \
    X(ares_destroy) X(ares_free_data) X(ares_freeaddrinfo) X(ares_getaddrinfo) X(ares_getsock)                   \
    X(ares_init_options) X(ares_library_init) X(ares_parse_srv_reply) X(ares_process_fd) X(ares_query)           \
    X(ares_set_servers_ports_csv) X(ares_strerror) X(ares_timeout)
// clang-format on
#define QUILL_CARES_SLOT(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    QUILL_CARES_FUNCTIONS(QUILL_CARES_SLOT)
#undef QUILL_CARES_SLOT
    // Empty once every function is bound; otherwise why not, and no function may be called.
    std::string load_error;
};

// The soname of the c-ares the header belongs to.
constexpr const char* LIBCARES = "libcares.so.2";

// Loaded once per run and never unloaded.
const CAres& cares() {
    static const CAres loaded = [] {
        CAres c;
        platform::LibraryLoader library(LIBCARES);
        QUILL_BIND_LIBRARY(library, c, QUILL_CARES_FUNCTIONS);
        c.load_error = library.error();
        return c;
    }();
    return loaded;
}

constexpr int DNS_CLASS_IN = 1;
constexpr int DNS_TYPE_SRV = 33;

ErrorKind ares_kind(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENODATA: return ErrorKind::NotFound;
        case ARES_ETIMEOUT: return ErrorKind::TimedOut;
        case ARES_ECONNREFUSED: return ErrorKind::Refused;
        case ARES_EBADRESP:
        case ARES_EFORMERR: return ErrorKind::Malformed;
        default: return ErrorKind::Other;
    }
}

Error ares_error(int status) { return Error(ares_kind(status), cares().ares_strerror(status)); }

struct SrvQuery {
    Resolver::SrvCallback callback;
};

struct AddressQuery {
    Resolver::AddressCallback callback;
};

void on_srv(void* arg, int status, int, unsigned char* answer, int length) {
    std::unique_ptr<SrvQuery> query(static_cast<SrvQuery*>(arg));
    // The channel is going away; nobody waits for the answer any more.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    if (status != ARES_SUCCESS) {
        query->callback(std::unexpected(ares_error(status)));
        return;
    }
    ares_srv_reply* reply = nullptr;
    if (int rc = cares().ares_parse_srv_reply(answer, length, &reply); rc != ARES_SUCCESS) {
        query->callback(std::unexpected(ares_error(rc)));
        return;
    }
    std::vector<SrvRecord> records;
    for (ares_srv_reply* r = reply; r != nullptr; r = r->next) {
        records.push_back({r->host != nullptr ? r->host : "", r->port, r->priority, r->weight});
    }
    cares().ares_free_data(reply);
    query->callback(std::move(records));
}

void on_addresses(void* arg, int status, int, ares_addrinfo* info) {
    std::unique_ptr<AddressQuery> query(static_cast<AddressQuery*>(arg));
    std::unique_ptr<ares_addrinfo, decltype(cares().ares_freeaddrinfo)> owned(info, cares().ares_freeaddrinfo);
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    if (status != ARES_SUCCESS) {
        query->callback(std::unexpected(ares_error(status)));
        return;
    }
    std::vector<SocketAddress> addresses;
    for (ares_addrinfo_node* node = info != nullptr ? info->nodes : nullptr; node != nullptr; node = node->ai_next) {
        if (node->ai_addr == nullptr || node->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, node->ai_addr, node->ai_addrlen);
        address.length = node->ai_addrlen;
        addresses.push_back(address);
    }
    if (addresses.empty()) {
        query->callback(std::unexpected(Error(ErrorKind::NotFound, "could not resolve to any addresses")));
        return;
    }
    query->callback(std::move(addresses));
}

}  // namespace

std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port) {
    if (host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string text(host);
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

std::optional<std::string> dns_servers_setting() {
    const char* value = std::getenv("QUILL_DNS_SERVERS");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

struct Resolver::Channel {
    ares_channel channel = nullptr;
    ~Channel() {
        if (channel != nullptr) cares().ares_destroy(channel);
    }
};

Resolver::Resolver(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;
Resolver::~Resolver() = default;

Result<Resolver> Resolver::create(std::optional<std::string_view> servers) {
    if (const auto& loaded = cares(); !loaded.load_error.empty()) return wrap(Error(loaded.load_error), "DNS resolver");
    static const int library = cares().ares_library_init(ARES_LIB_INIT_ALL);
    if (library != ARES_SUCCESS) return fail(ares_error(library));
    auto channel = std::make_unique<Channel>();
    ares_options options{};
    // Ask each server for a second, a few times: the caller's deadline bounds the whole look-up.
    options.timeout = 1000;
    options.tries = 3;
    if (int rc = cares().ares_init_options(&channel->channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
        rc != ARES_SUCCESS) {
        return wrap(ares_error(rc), "DNS resolver");
    }
    if (servers) {
        const std::string list(*servers);
        if (int rc = cares().ares_set_servers_ports_csv(channel->channel, list.c_str()); rc != ARES_SUCCESS) {
            return wrap(ares_error(rc), "DNS servers {}", list);
        }
    }
    return Resolver(std::move(channel));
}

void Resolver::query_srv(const std::string& name, SrvCallback callback) {
    auto* query = new SrvQuery{std::move(callback)};
    cares().ares_query(channel_->channel, name.c_str(), DNS_CLASS_IN, DNS_TYPE_SRV, on_srv, query);
}

void Resolver::query_addresses(const std::string& host, std::uint16_t port, AddressCallback callback) {
    auto* query = new AddressQuery{std::move(callback)};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    cares().ares_getaddrinfo(channel_->channel, host.c_str(), service.c_str(), &hints, on_addresses, query);
}

void Resolver::poll_fds(std::vector<pollfd>& fds) const {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = cares().ares_getsock(channel_->channel, sockets, ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) fds.push_back({sockets[i], events, 0});
    }
}

std::optional<std::chrono::milliseconds> Resolver::next_timeout() const {
    timeval tv{};
    if (cares().ares_timeout(channel_->channel, nullptr, &tv) == nullptr) return std::nullopt;
    return std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

std::optional<EventLoop::Clock::time_point> Resolver::next_wake() const {
    auto timeout = next_timeout();
    if (!timeout) return std::nullopt;
    return EventLoop::Clock::now() + *timeout;
}

void Resolver::process(std::span<const pollfd> fds) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = cares().ares_getsock(channel_->channel, sockets, ARES_GETSOCK_MAXNUM);
    for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        bool ours = false;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            if ((ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i)) && sockets[i] == p.fd) ours = true;
        }
        if (!ours) continue;
        const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        cares().ares_process_fd(channel_->channel, readable ? p.fd : ARES_SOCKET_BAD,
                                writable ? p.fd : ARES_SOCKET_BAD);
    }
    // Time-outs and retries.
    cares().ares_process_fd(channel_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

}  // namespace quill::net
