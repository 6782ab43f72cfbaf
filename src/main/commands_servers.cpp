#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "main/commands.hpp"
#include "platform/json.hpp"
#include "platform/try.hpp"
#include "protocol/address.hpp"
#include "server/server_list.hpp"

namespace quill::cli {

CLI::Validator server_address() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            auto parsed = protocol::parse_address(value);
            return parsed ? std::string() : fmt::format("invalid address \"{}\": {}", value, parsed.error().message());
        },
        "ADDRESS");
}

Result<protocol::Endpoint> login_endpoint(const std::string& text, std::uint16_t port, bool port_typed) {
    auto address = protocol::parse_address(text);
    if (!address) return wrap(address.error(), "address {}", text);
    if (address->port && port_typed) return fail("address {} already names a port; leave out --port", text);
    if (port_typed) address->port = port;
    return protocol::resolve_endpoint(*address);
}

namespace {

constexpr unsigned DEFAULT_PING_TIMEOUT = 15;

struct ListOptions {};

Status run_servers_list(const ListOptions&) {
    auto list = QUILL_TRY(server::ServerList::load());
    print_report(server::server_list_json(list));
    return {};
}

struct AddOptions {
    std::string name;
    std::string address;
    std::uint16_t port = 25565;
    bool port_typed = false;
};

Status run_servers_add(const AddOptions& options) {
    auto address = protocol::parse_address(options.address);
    if (!address) return wrap(address.error(), "address {}", options.address);
    if (address->port && options.port_typed) {
        return fail("address {} already names a port; leave out --port", options.address);
    }
    if (options.port_typed) address->port = options.port;

    auto lock = QUILL_TRY(server::ListLock::acquire());
    auto file = QUILL_TRY(server::load_list_file(server::list_path()));
    // A list that exists but does not parse is the user's data: never replace it silently.
    if (file.parse_error) return wrap(*file.parse_error, "{} is not a valid server list", file.path.string());
    auto& list = file.list;
    list.add({.name = options.name,
              .address = address->host,
              .port = address->port_or_default(),
              .srv = address->wants_srv()});
    QUILL_TRY(list.save());
    print_line(fmt::format("saved {} servers", list.servers.size()));
    return {};
}

struct RemoveOptions {
    std::size_t index = 0;
};

Status run_servers_remove(const RemoveOptions& options) {
    auto lock = QUILL_TRY(server::ListLock::acquire());
    auto list = QUILL_TRY(server::ServerList::load());
    auto removed = list.remove(options.index);
    if (!removed) {
        print_line(fmt::format("no server at index {}", options.index));
        return {};
    }
    QUILL_TRY(list.save());
    print_line(fmt::format("removed: {}", removed->name));
    return {};
}

protocol::PingOptions ping_options(unsigned timeout_seconds) {
    return {.timeout = std::chrono::seconds(timeout_seconds)};
}

// A script watching servers needs to tell "all answered" from "some did not" by the status alone.
Status all_answered(const std::vector<server::PingOutcome>& outcomes) {
    const auto failed = std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.result; });
    if (failed == 0) return {};
    return fail("{} of {} servers did not answer", failed, outcomes.size());
}

struct ServersPingOptions {
    unsigned timeout = DEFAULT_PING_TIMEOUT;
    bool json = false;
};

Status run_servers_ping(const ServersPingOptions& options) {
    auto list = QUILL_TRY(server::ServerList::load());
    auto outcomes = QUILL_TRY(list.ping_all(ping_options(options.timeout)));
    if (!options.json) {
        for (const auto& outcome : outcomes) print_line(server::ping_line(list.servers[outcome.index], outcome));
        return {};
    }
    auto report = platform::json::Ordered::array();
    for (const auto& outcome : outcomes) {
        const auto& entry = list.servers[outcome.index];
        report.push_back(server::ping_json(entry.name, entry.address, outcome));
    }
    print_report(platform::json::pretty(report));
    return all_answered(outcomes);
}

struct PingAddressesOptions {
    std::vector<std::string> addresses;
    unsigned timeout = DEFAULT_PING_TIMEOUT;
    bool json = false;
};

Status run_ping(const PingAddressesOptions& options) {
    std::vector<protocol::PingTarget> targets;
    for (const auto& text : options.addresses) {
        auto address = protocol::parse_address(text);
        if (!address) return wrap(address.error(), "address {}", text);
        targets.push_back(protocol::PingTarget::of(*address));
    }
    auto outcomes = QUILL_TRY(server::ping_targets(targets, ping_options(options.timeout)));
    if (options.json) {
        auto report = platform::json::Ordered::array();
        for (const auto& outcome : outcomes) {
            report.push_back(server::ping_json(std::nullopt, options.addresses[outcome.index], outcome));
        }
        print_report(platform::json::pretty(report));
    } else {
        for (const auto& outcome : outcomes) print_line(server::ping_line(options.addresses[outcome.index], outcome));
    }
    return all_answered(outcomes);
}

template <class Options>
void add_ping_options(CLI::App* command, Options& options) {
    add_integer(command, "--timeout", options.timeout, "每个服务器的超时秒数（解析、连接与整个交换）")
        ->capture_default_str()
        ->check(CLI::Range(1u, 86400u));
    command->add_flag("--json", options.json, "输出 JSON");
}

}  // namespace

void add_servers(Commands& commands) {
    CLI::App* servers = commands.app().add_subcommand("servers", "服务器列表管理");
    commands.add(*servers, "list", "列出已保存的服务器", run_servers_list);

    auto [add, added] = commands.add(*servers, "add", "添加服务器", run_servers_add);
    add->add_option("NAME", added.name)->required();
    add->add_option("ADDRESS", added.address)->required()->check(server_address());
    add_integer(add, "--port", added.port, "端口")->capture_default_str()->each([&added](const std::string&) {
        added.port_typed = true;
    });

    auto [remove, removed] = commands.add(*servers, "remove", "删除指定序号", run_servers_remove);
    add_integer(remove, "INDEX", removed.index)->required();

    auto [ping_all, ping_all_options] = commands.add(*servers, "ping", "ping 所有服务器", run_servers_ping);
    add_ping_options(ping_all, ping_all_options);

    auto [ping, pinged] = commands.add(commands.app(), "ping", "ping 任意地址（不读写服务器列表）", run_ping);
    ping->add_option("ADDRESS", pinged.addresses, "服务器地址：host、host:port、[IPv6]:port …")
        ->required()
        ->check(server_address());
    add_ping_options(ping, pinged);
}

}  // namespace quill::cli
