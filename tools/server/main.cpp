// quill-demo-server: a loopback game server for demos and tests. Listens on 127.0.0.1, writes the
// chosen port to --port-file once listening, and serves until killed.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "net/listener.hpp"
#include "platform/fs.hpp"
#include "server.hpp"
#include "wire/packet.hpp"

namespace quill::demo_server {
namespace {

Result<Handshake> read_handshake(net::Connection& connection) {
    auto packet = connection.read_packet(net::Compression::off());
    if (!packet) return std::unexpected(packet.error());
    if (packet->id != 0x00) return fail("expected handshake 0x00, got 0x{:02x}", static_cast<std::uint32_t>(packet->id));
    wire::PacketReader r(packet->body);
    Handshake h;
    auto protocol = r.read_varint();
    auto address = r.read_string();
    auto port = r.read_u16();
    auto next = r.read_varint();
    if (!protocol || !address || !port || !next) return fail("malformed handshake");
    h.protocol = *protocol;
    h.address = std::move(*address);
    h.port = *port;
    h.next_state = *next;
    return h;
}

void serve_client(net::Connection connection, const ServerConfig& config) {
    auto handshake = read_handshake(connection);
    Status outcome;
    if (!handshake) {
        outcome = std::unexpected(handshake.error());
    } else if (handshake->next_state == 1) {
        outcome = serve_status(connection, config);
    } else if (handshake->next_state == 2) {
        outcome = serve_login(connection, config, *handshake);
    } else {
        outcome = fail("unknown next state {}", handshake->next_state);
    }
    if (!outcome) fmt::print(stderr, "quill-demo-server: client: {}\n", outcome.error().message());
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
    CLI11_PARSE(app, argc, argv);
    config.compression_threshold = compression;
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
