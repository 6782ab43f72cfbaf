// The session driver in play over a recorded stream fed through a socket pair: the login (play) packet,
// then the 441 terrain columns of view distance 10 in chunk batches with keep alives between
// them, compressed (threshold 256) and encrypted as a server sends them. Reports columns/s on
// one core and page faults per column: the first run (cold) and the runs after it (warm).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "fixtures/chunk_fixture.hpp"
#include "net/connection.hpp"
#include "protocol/play_packets.hpp"
#include "protocol/session.hpp"
#include "support/memory_transport.hpp"

namespace {

using quill::net::Bytes;
using quill::net::Compression;
using quill::net::Connection;
using quill::bench::Capture;
namespace play = quill::protocol::play;

const Bytes SECRET = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr Compression COMPRESSION = Compression::on(256);
constexpr std::int32_t VIEW = 10;
constexpr std::uint64_t COLUMNS = (2 * VIEW + 1) * (2 * VIEW + 1);

template <class T>
void append(Bytes& out, const T& packet) {
    Bytes frame = quill::net::encode_frame(T::ID, encode(packet).bytes(), COMPRESSION);
    out.insert(out.end(), frame.begin(), frame.end());
}

const Bytes& recorded_stream() {
    static const Bytes wire = [] {
        Bytes plain;
        play::Login login;
        login.dimensions = {"minecraft:overworld"};
        login.view_distance = VIEW;
        login.dimension_name = "minecraft:overworld";
        append(plain, login);
        std::int32_t in_batch = 0;
        append(plain, play::ChunkBatchStart{});
        for (std::int32_t x = -VIEW; x <= VIEW; ++x) {
            for (std::int32_t z = -VIEW; z <= VIEW; ++z) {
                Bytes frame = quill::net::encode_frame(
                    play::ChunkData::ID, quill::fixtures::encode_chunk_body(quill::fixtures::terrain_column(x, z)),
                    COMPRESSION);
                plain.insert(plain.end(), frame.begin(), frame.end());
                if (++in_batch == 21) {
                    append(plain, play::ChunkBatchFinished{in_batch});
                    append(plain, play::KeepAlive{x});
                    append(plain, play::ChunkBatchStart{});
                    in_batch = 0;
                }
            }
        }
        append(plain, play::ChunkBatchFinished{in_batch});
        Bytes sealed;
        Connection sealer(std::make_unique<Capture>(sealed));
        (void)sealer.enable_encryption(SECRET);
        (void)sealer.write_raw(plain);
        return sealed;
    }();
    return wire;
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Counts columns the way login-play does (decode and count non-air, in the driver); the
// observer itself does nothing.
class Quiet final : public quill::protocol::SessionObserver {};

// The session reads the stream through a socket pair, on its event loop, as it reads a server;
// a thread plays the server's side: it writes the recording and reads what the client answers.
bool run_once(const Bytes& wire) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    std::thread server([fd = pair[1], &wire] {
        std::size_t sent = 0;
        while (sent < wire.size()) {
            const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {}
        ::close(fd);
    });
    bool ok = false;
    {
        Quiet observer;
        quill::protocol::Session session(pair[0], observer, COMPRESSION);
        (void)session.enable_encryption(SECRET);
        auto played = session.play(quill::protocol::StayRule{.columns = COLUMNS});
        ok = played && played->chunks_loaded == COLUMNS;
    }
    server.join();
    return ok;
}

void BM_SessionPlay441Columns(benchmark::State& state) {
    const Bytes& wire = recorded_stream();
    const long before_cold = minor_faults();
    if (!run_once(wire)) {
        state.SkipWithError("the driver did not decode every column");
        return;
    }
    const double cold = static_cast<double>(minor_faults() - before_cold) / COLUMNS;
    const long before = minor_faults();
    for (auto _ : state) {
        if (!run_once(wire)) {
            state.SkipWithError("the driver did not decode every column");
            return;
        }
    }
    const double warm =
        static_cast<double>(minor_faults() - before) / static_cast<double>(state.iterations() * COLUMNS);
    state.counters["columns/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * COLUMNS), benchmark::Counter::kIsRate);
    state.counters["faults/column cold"] = cold;
    state.counters["faults/column warm"] = warm;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_SessionPlay441Columns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
