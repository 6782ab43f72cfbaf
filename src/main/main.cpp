#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "main/commands.hpp"
#include "net/socket.hpp"
#include "platform/safe_text.hpp"

namespace quill::cli {

namespace {

void write_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// The error as shown: its first message stays on the "Error:" line, and only causes, whose
// further lines the report indents, keep their line breaks.
Error shown(const Error& error, bool first = true) {
    std::string message = first ? platform::safe_line(error.message()) : platform::safe_lines(error.message());
    if (error.cause() == nullptr) return Error(std::move(message));
    return Error(std::move(message), shown(*error.cause(), false));
}

}  // namespace

namespace {
int& exit_status_slot() {
    static int status = 0;
    return status;
}
}  // namespace

void set_exit_status(int status) { exit_status_slot() = status; }

void print_report(const std::string& text) {
    // A report is mostly JSON, which is safe as it is: check before copying it.
    if (platform::is_safe_lines(text)) {
        write_line(stdout, text);
    } else {
        write_line(stdout, platform::safe_lines(text));
    }
}

void print_line(std::string_view line) { write_line(stdout, platform::safe_line(line)); }

void print_diagnostic(std::string_view line) {
    std::fflush(stdout);
    write_line(stderr, platform::safe_line(line));
}

namespace {

constexpr const char* VERSION_TEXT = "quill 0.1.0";

int report(const Status& status) {
    std::fflush(stdout);
    if (status) return exit_status_slot();
    std::string text = "Error: " + format_error_report(shown(status.error())) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}

bool is_dash_hex(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    for (char c : arg.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// A signed server hash ("-7c9d...") would be taken for an option: in the commands that take one,
// an end-of-options marker goes in front of the first such value (unless the user gave one).
std::vector<std::string> mark_dash_values(const Commands& commands, int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return args;
    bool takes_dash_values = false;
    for (const auto& name : commands.dash_value_commands()) takes_dash_values |= args.front() == name;
    if (!takes_dash_values) return args;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (is_dash_hex(args[i])) {
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "--");
            break;
        }
    }
    return args;
}

// The door that adds the subcommand NAME, for the commands that build only their own part of
// the tree: the whole of it (every subcommand, option and validator) costs a short command
// like `index` a good part of its run. A command missing here still works, with the whole tree.
using Door = void (*)(Commands&);
Door door_of(std::string_view name) {
    static constexpr std::pair<std::string_view, Door> DOORS[] = {
        {"fetch", add_fetch},
        {"index", add_index},
        {"registry", add_registry},
        {"mod", add_mod},
        {"jar-inspect", add_jar_inspect},
        {"jar-install", add_jar_install},
        {"auth-yggdrasil-join", add_auth_yggdrasil_join},
        {"matrix", add_matrix},
        {"sweep", add_sweep},
        {"auth-offline", add_auth_offline},
        {"auth-yggdrasil", add_auth_yggdrasil},
        {"microsoft-join", add_microsoft_join},
        {"auth-microsoft-device", add_auth_microsoft_device},
        {"accounts", add_accounts},
        {"servers", add_servers},
        {"ping", add_servers},
        {"skin-fetch", add_skin_fetch},
        {"login-offline", add_login_offline},
        {"login-play", add_login_play},
        {"mods", add_mods},
        {"render", add_render},
        {"view", add_view},
        {"swarm", add_swarm},
        {"monitor", add_monitor},
        {"chat", add_chat},
        {"bot", add_bot},
        {"install", add_install},
        {"launch", add_launch},
    };
    for (const auto& [door_name, door] : DOORS) {
        if (door_name == name) return door;
    }
    return nullptr;
}

int run(int argc, char** argv) {
    if (argc <= 1) return report(run_render_window());

    CLI::App app{"quill：Minecraft: Java Edition 1.21.1（协议 767）的命令行工具箱", "quill"};
    app.set_version_flag("-V,--version", VERSION_TEXT);
    Commands commands(app);
    const Door only = door_of(argv[1]);
    for (auto* door : {add_fetch,
                       add_index,
                       add_registry,
                       add_mod,
                       add_jar_inspect,
                       add_jar_install,
                       add_auth_yggdrasil_join,
                       add_matrix,
                       add_sweep,
                       add_auth_offline,
                       add_auth_yggdrasil,
                       add_microsoft_join,
                       add_auth_microsoft_device,
                       add_accounts,
                       add_servers,
                       add_skin_fetch,
                       add_login_offline,
                       add_login_play,
                       add_mods,
                       add_render,
                       add_view,
                       add_swarm,
                       add_monitor,
                       add_chat,
                       add_bot,
                       add_install,
                       add_launch,
                       add_completion}) {
        if (only == nullptr || door == only) door(commands);
    }

    std::vector<std::string> args = mark_dash_values(commands, argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes a vector of arguments last first
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    // A group such as `servers` needs one of its subcommands: show its help on stderr.
    const CLI::App* level = &app;
    while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
    const bool is_group = !level->get_subcommands([](const CLI::App*) { return true; }).empty();
    if (is_group || !commands.chosen()) {
        std::cerr << level->help();
        return 2;
    }
    return report(commands.chosen()());
}

}  // namespace
}  // namespace quill::cli

int main(int argc, char** argv) {
    quill::net::raise_open_file_limit();
    try {
        return quill::cli::run(argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", quill::platform::safe_line(e.what()).c_str());
        return 1;
    }
}
