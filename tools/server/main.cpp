// quill-demo-server: a loopback game server for demos and tests. Listens on 127.0.0.1, writes the
// chosen port to --port-file once listening, and serves until killed.
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "net/listener.hpp"
#include "platform/fs.hpp"
#include "platform/try.hpp"
#include "protocol/codec.hpp"
#include "server.hpp"
#include "wire/packet.hpp"

namespace quill::demo_server {

void log(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    fmt::print(stderr, "quill-demo-server: {}\n", line);
    std::fflush(stderr);
}

namespace {

Result<Intention> read_handshake(net::Connection& connection) {
    auto packet = QUILL_TRY(connection.read_packet(net::Compression::off()));
    if (packet.id != Intention::ID) {
        return fail("expected handshake 0x00, got 0x{:02x}", static_cast<std::uint32_t>(packet.id));
    }
    auto handshake = protocol::decode_body<Intention>(packet.body);
    if (!handshake) return wrap(handshake.error(), "handshake");
    return handshake;
}

void serve_client(net::Connection connection, const ServerConfig& config) {
    auto handshake = read_handshake(connection);
    Status outcome;
    if (!handshake) {
        outcome = std::unexpected(handshake.error());
    } else if (handshake->next_state == protocol::handshake::NEXT_STATE_STATUS) {
        outcome = serve_status(connection, config);
    } else if (handshake->next_state == protocol::handshake::NEXT_STATE_LOGIN) {
        outcome = serve_login(connection, config, *handshake);
    } else {
        outcome = fail("unknown next state {}", handshake->next_state);
    }
    // How the client left tells whether it closed in order (end of stream) or reset the link.
    if (outcome) {
        log("client: done");
    } else if (outcome.error().is(ErrorKind::Closed)) {
        log("client: closed the connection");
    } else {
        log("client: " + outcome.error().message());
    }
}

}  // namespace
}  // namespace quill::demo_server

int main(int argc, char** argv) {
    using namespace quill;
    CLI::App app{"Loopback game server for quill demos and tests"};
    int port = 25565;
    std::string port_file;
    demo_server::ServerConfig config;
    app.add_option("--port", port, "TCP port on 127.0.0.1 (0 picks a free one)")->check(CLI::Range(0, 65535));
    app.add_option("--port-file", port_file, "write the listening port to this file");
    app.add_option("--motd", config.motd, "description shown in the status");
    app.add_option("--max-players", config.max_players, "player limit shown in the status");
    std::optional<std::int32_t> compression;
    bool encrypt = false;
    app.add_option("--compression", compression, "send set compression with this threshold after the login start")
        ->check(CLI::Range(0, 2147483647));
    app.add_flag("--encrypt", encrypt, "ask clients for encryption (own RSA key, no session check)");
    app.add_option("--view", config.view, "send the (2R+1)^2 columns within R of 0,0 in chunk batches")
        ->check(CLI::Range(0, 32));
    std::string kick = "none";
    app.add_option("--kick", kick, "kick clients in this state: login, configuration or play")
        ->check(CLI::IsMember({"none", "login", "configuration", "play"}));
    app.add_option("--kick-reason", config.kick_reason, "the text of the kick");
    app.add_option("--kick-every", config.kick_every, "kick every Nth client to reach the play state");
    app.add_flag("--secure-chat", config.secure_chat, "say in the login (play) packet that chat must be signed");
    app.add_flag("--chatter", config.chatter, "in play, send a time update and a chat message every second");
    CLI11_PARSE(app, argc, argv);
    config.compression_threshold = compression;
    config.kick = kick == "login"           ? demo_server::KickState::Login
                  : kick == "configuration" ? demo_server::KickState::Configuration
                  : kick == "play"          ? demo_server::KickState::Play
                                            : demo_server::KickState::None;
    if (encrypt) {
        // 1024 bits, the size the game's servers use for this exchange.
        auto key = platform::RsaKeyPair::generate(1024);
        if (!key) {
            fmt::print(stderr, "quill-demo-server: {}\n", format_error_report(key.error()));
            return 1;
        }
        config.encryption_key = std::make_shared<const platform::RsaKeyPair>(std::move(*key));
    }

    auto listener = net::Listener::bind_loopback(static_cast<std::uint16_t>(port));
    if (!listener) {
        fmt::print(stderr, "quill-demo-server: {}\n", format_error_report(listener.error()));
        return 1;
    }
    if (!port_file.empty()) {
        if (auto written = platform::write_file_atomic(port_file, std::to_string(listener->port())); !written) {
            fmt::print(stderr, "quill-demo-server: write {}: {}\n", port_file, written.error().message());
            return 1;
        }
    }
    fmt::print(stderr, "quill-demo-server: listening on 127.0.0.1:{}\n", listener->port());
    for (;;) {
        auto connection = listener->accept();
        if (!connection) {
            fmt::print(stderr, "quill-demo-server: accept: {}\n", connection.error().message());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // One thread per client, so a slow client never holds up the others.
        std::thread(demo_server::serve_client, std::move(*connection), std::cref(config)).detach();
    }
}
