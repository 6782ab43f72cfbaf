#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "main/commands.hpp"
#include "server/server_list.hpp"

namespace quill::cli {

namespace {

struct ListOptions {};

Status run_servers_list(const ListOptions&) {
    auto list = server::ServerList::load();
    if (!list) return fail(list.error());
    print_report(server::server_list_json(*list));
    return {};
}

struct AddOptions {
    std::string name;
    std::string address;
    std::uint16_t port = 25565;
};

Status run_servers_add(const AddOptions& options) {
    auto file = server::load_list_file(server::list_path());
    if (!file) return fail(file.error());
    // A list that exists but does not parse is the user's data: never replace it silently.
    if (file->parse_error) return wrap(*file->parse_error, "{} is not a valid server list", file->path.string());
    auto& list = file->list;
    list.add({.name = options.name, .address = options.address, .port = options.port});
    if (auto saved = list.save(); !saved) return fail(saved.error());
    print_line(fmt::format("saved {} servers", list.servers.size()));
    return {};
}

struct RemoveOptions {
    std::size_t index = 0;
};

Status run_servers_remove(const RemoveOptions& options) {
    auto list = server::ServerList::load();
    if (!list) return fail(list.error());
    auto removed = list->remove(options.index);
    if (!removed) {
        print_line(fmt::format("no server at index {}", options.index));
        return {};
    }
    if (auto saved = list->save(); !saved) return fail(saved.error());
    print_line(fmt::format("removed: {}", removed->name));
    return {};
}

struct PingOptions {};

Status run_servers_ping(const PingOptions&) {
    auto list = server::ServerList::load();
    if (!list) return fail(list.error());
    auto outcomes = list->ping_all();
    if (!outcomes) return fail(outcomes.error());
    for (const auto& outcome : *outcomes) print_line(server::ping_line(list->servers[outcome.index], outcome));
    return {};
}

}  // namespace

void add_servers(Commands& commands) {
    CLI::App* servers = commands.app().add_subcommand("servers", "服务器列表管理");
    commands.add(*servers, "list", "列出已保存的服务器", run_servers_list);

    auto [add, added] = commands.add(*servers, "add", "添加服务器", run_servers_add);
    add->add_option("NAME", added.name)->required();
    add->add_option("ADDRESS", added.address)->required();
    add_integer(add, "--port", added.port, "端口")->capture_default_str();

    auto [remove, removed] = commands.add(*servers, "remove", "删除指定序号", run_servers_remove);
    add_integer(remove, "INDEX", removed.index)->required();

    commands.add(*servers, "ping", "ping 所有服务器", run_servers_ping);
}

}  // namespace quill::cli
