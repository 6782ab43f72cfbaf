#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "main/commands.hpp"
#include "server/server_list.hpp"

namespace quill::cli {

Status run_servers_list(const Args&) {
    auto list = server::ServerList::load();
    if (!list) return fail(list.error());
    print_report(server::server_list_json(*list));
    return {};
}

Status run_servers_add(const Args& args) {
    auto file = server::load_list_file(server::list_path());
    if (!file) return fail(file.error());
    // A list that exists but does not parse is the user's data: never replace it silently.
    if (file->parse_error) return wrap(*file->parse_error, "{} is not a valid server list", file->path.string());
    auto& list = file->list;
    list.add({.name = args.name, .address = args.address, .port = args.port});
    if (auto saved = list.save(); !saved) return fail(saved.error());
    print_report(fmt::format("saved {} servers", list.servers.size()));
    return {};
}

Status run_servers_remove(const Args& args) {
    auto list = server::ServerList::load();
    if (!list) return fail(list.error());
    auto removed = list->remove(args.index);
    if (!removed) {
        print_report(fmt::format("no server at index {}", args.index));
        return {};
    }
    if (auto saved = list->save(); !saved) return fail(saved.error());
    print_report(fmt::format("removed: {}", removed->name));
    return {};
}

Status run_servers_ping(const Args&) {
    auto list = server::ServerList::load();
    if (!list) return fail(list.error());
    auto outcomes = list->ping_all();
    for (const auto& outcome : outcomes) print_report(server::ping_line(list->servers[outcome.index], outcome));
    return {};
}

}  // namespace quill::cli
