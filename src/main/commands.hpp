#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "auth/join_policy.hpp"
#include "platform/decimal.hpp"
#include "platform/error.hpp"
#include "protocol/chat.hpp"
#include "protocol/pinger.hpp"
#include "protocol/session.hpp"

namespace quill::cli {

// The command tree. Each subcommand is added by its own door function (below), owns its
// options and names its handler; after parsing, main runs the handler of the one chosen.
class Commands {
public:
    explicit Commands(CLI::App& app) : app_(app) {}

    CLI::App& app() { return app_; }

    // A new subcommand NAME under PARENT whose options fill OPTIONS; RUN gets them once parsed.
    template <class Options>
    struct Added {
        CLI::App* command;
        Options& options;
    };
    template <class Options>
    Added<Options> add(CLI::App& parent, const std::string& name, const std::string& help,
                       Status (*run)(const Options&)) {
        auto options = std::make_shared<Options>();
        CLI::App* command = parent.add_subcommand(name, help);
        command->callback([this, options, run] { chosen_ = [options, run] { return run(*options); }; });
        return {command, *options};
    }

    // Positionals of COMMAND may be values that start with "-" followed by hex digits (a signed
    // server hash such as "-7c9d..."): they are read as values, never as options.
    void allow_dash_values(CLI::App* command) { dash_value_commands_.push_back(command->get_name()); }
    const std::vector<std::string>& dash_value_commands() const { return dash_value_commands_; }

    // The chosen subcommand's handler; empty when none was parsed.
    const std::function<Status()>& chosen() const { return chosen_; }

private:
    CLI::App& app_;
    std::function<Status()> chosen_;
    std::vector<std::string> dash_value_commands_;
};

// Integer arguments are plain decimal: CLI11 would otherwise read "010" as octal and "0x50" as hex.
template <std::integral T>
CLI::Validator decimal() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            auto parsed = platform::parse_decimal<T>(value);
            if (!parsed) {
                if constexpr (std::is_signed_v<T>) {
                    return fmt::format("value must be a decimal integer from {} to {}: {}",
                                       std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value);
                } else {
                    return fmt::format("value must be a decimal integer from 0 to {}: {}",
                                       std::numeric_limits<T>::max(), value);
                }
            }
            value = std::to_string(*parsed);  // canonical form, so CLI11's own conversion reads the same number
            return "";
        },
        "");  // the option's own type name (UINT, INT) already shows in the help
}

template <std::integral T>
CLI::Option* add_integer(CLI::App* command, const std::string& name, T& value, const std::string& help = "") {
    return command->add_option(name, value, help)->transform(decimal<T>());
}

// Checks a server address as the game's client reads it (host, host:port, [IPv6]:port, ...).
CLI::Validator server_address();
// Where a login to a typed ADDRESS (with the --port given, if `port_typed`) connects, and what
// its handshake names: the SRV target when the address has no port and a record exists.
Result<protocol::Endpoint> login_endpoint(const std::string& address, std::uint16_t port, bool port_typed);

// Output of every command goes through these, so that text from servers, services and files
// cannot drive the user's terminal (see platform/safe_text.hpp).
// A JSON report (already escaped by its writer) and one line break, on standard output.
void print_report(const std::string& text);
// One plain line on standard output; control characters in it are shown as escapes.
void print_line(std::string_view line);
// One progress or diagnostic line on standard error, made safe the same way.
void print_diagnostic(std::string_view line);

// The exit status of a run that succeeded as far as quill goes but has its own (`launch` passes
// on the game's); 0 unless set.
void set_exit_status(int status);

// The doors, one per subcommand, in the order `quill --help` lists them.
void add_fetch(Commands&);                  // assets
void add_index(Commands&);                  // assets
void add_registry(Commands&);               // assets
void add_mod(Commands&);                    // mods
void add_jar_inspect(Commands&);            // mods
void add_jar_install(Commands&);            // mods
void add_auth_yggdrasil_join(Commands&);    // auth
void add_matrix(Commands&);                 // mods
void add_sweep(Commands&);                  // mods
void add_auth_offline(Commands&);           // auth
void add_auth_yggdrasil(Commands&);         // auth
void add_microsoft_join(Commands&);         // auth
void add_auth_microsoft_device(Commands&);  // auth
void add_accounts(Commands&);               // auth: add-microsoft, add-yggdrasil, list, remove, refresh
void add_servers(Commands&);                // server: list, add, remove, ping
void add_skin_fetch(Commands&);             // auth
void add_login_offline(Commands&);          // protocol
void add_login_play(Commands&);             // protocol
void add_mods(Commands&);                   // modruntime
void add_render(Commands&);                 // render
void add_view(Commands&);                   // render and protocol: a server's world in the window
void add_swarm(Commands&);                  // protocol: many players joining one server
void add_bot(Commands&);                    // bot: a Lua script playing on a server
void add_chat(Commands&);                   // protocol: a console for a server's chat
void add_monitor(Commands&);                // exporter: rounds of probes served over HTTP
void add_install(Commands&);                // install: a game version's files, verified
void add_launch(Commands&);                 // install: the game started as the vendor's launcher does
void add_completion(Commands&);             // the command tree itself

// Who joins a server and where: what `login-play` and `view` share. NAME plays offline, or signs
// in at --authserver; --account uses a stored account instead.
struct JoinOptions {
    std::string address;
    std::optional<std::string> name;
    std::optional<std::string> account;
    std::uint16_t port = 25565;
    bool port_typed = false;
    std::optional<std::string> authserver;
    std::optional<std::string> password;
};
// ADDRESS, NAME, --port, --authserver, --password and --account, with NAME or --account required.
void add_join_options(CLI::App* command, JoinOptions& options);

// Who plays and the session joins a login needs, from NAME, --authserver or --account (a
// sign-in or a refresh happens here first); its progress is printed with print_diagnostic.
Result<auth::JoinPolicy> join_policy(const JoinOptions& options);

// The texts chat is rendered with: the English file of the installed 1.21.1 client jar in the
// game directory ($HOME/.minecraft/versions/1.21.1/1.21.1.jar) over the built-in table; the
// built-in table alone when there is no such jar (one that cannot be read is said on stderr).
const protocol::Translations& chat_translations();

// A session that stays in the world until stopped, as `chat` and `bot` hold one: the player of
// `policy` at `endpoint`, columns only counted, chat rendered with chat_translations().
protocol::SessionRun::Options staying_session(const protocol::Endpoint& endpoint, const auth::JoinPolicy& policy);

// The chat keys of a stored Microsoft account, fetched from the services, so that chat is signed
// on servers that check it; nothing for other players. A failed fetch is said on stderr and the
// chat goes unsigned.
std::optional<protocol::ChatKeys> chat_keys(const auth::JoinPolicy& policy);

// `quill` with no arguments opens the render window.
Status run_render_window();

// The window options `render` and `view` share: --screenshot FILE, --frames N, --camera
// YAW,PITCH,DISTANCE (checked with parse_camera).
void add_camera_options(CLI::App* command, std::optional<std::string>& screenshot, std::uint32_t& frames,
                        std::optional<std::string>& camera);
std::optional<std::array<float, 3>> parse_camera(std::string_view text);

}  // namespace quill::cli
