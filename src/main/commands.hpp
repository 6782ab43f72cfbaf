#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quill::cli {

// Every value any subcommand takes; each handler reads the ones its command declares.
struct Args {
    // fetch
    std::string version = "1.21.1";
    std::string kind = "client";
    std::optional<std::string> out;  // fetch, index, registry
    // index, registry, jar-inspect, jar-install
    std::string jar;
    std::string game_dir = ".";
    // mod
    std::string file;
    // auth-yggdrasil-join, microsoft-join, auth-yggdrasil
    std::string authserver;
    std::string access_token;
    std::string selected_profile;
    std::string server_id;
    std::string username;
    std::optional<std::string> password;
    // auth-microsoft-device
    std::string client_id;
    // matrix, sweep
    std::optional<std::string> game;
    std::size_t max_games = 5;
    // auth-offline, servers add, login-*
    std::string name;
    std::string address;
    std::uint16_t port = 25565;
    std::optional<std::string> login_authserver;  // login-play --authserver
    // servers remove
    std::size_t index = 0;
    // skin-fetch
    std::string uuid;
    // mods
    std::string dir;
};

// One handler per subcommand. Each prints its own report on success; failures are returned
// and reported by main.
Status run_fetch(const Args& args);
Status run_index(const Args& args);
Status run_registry(const Args& args);
Status run_mod(const Args& args);
Status run_jar_inspect(const Args& args);
Status run_jar_install(const Args& args);
Status run_auth_yggdrasil_join(const Args& args);
Status run_matrix(const Args& args);
Status run_sweep(const Args& args);
Status run_auth_offline(const Args& args);
Status run_auth_yggdrasil(const Args& args);
Status run_microsoft_join(const Args& args);
Status run_auth_microsoft_device(const Args& args);
Status run_servers_list(const Args& args);
Status run_servers_add(const Args& args);
Status run_servers_remove(const Args& args);
Status run_servers_ping(const Args& args);
Status run_skin_fetch(const Args& args);
Status run_login_offline(const Args& args);
Status run_login_play(const Args& args);
Status run_mods(const Args& args);
Status run_render(const Args& args);

// Prints a report followed by one line break on standard output.
void print_report(const std::string& text);

}  // namespace quill::cli
