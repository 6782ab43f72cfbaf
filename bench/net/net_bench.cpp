// Throughput of reading frames off a connection (wire bytes/s), beside the raw AES-128-CFB8
// decrypt figure of the same OpenSSL, and VarInt encode/decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include <openssl/evp.h>
#include <libdeflate.h>
#include <zlib.h>

#include "fixtures/chunk_fixture.hpp"
#include "net/cipher.hpp"
#include "net/connection.hpp"
#include "support/memory_transport.hpp"
#include "wire/packet.hpp"

namespace {

using quill::net::Bytes;
using quill::net::Compression;
using quill::net::Connection;
using quill::bench::Capture;
using quill::bench::MemoryTransport;

const Bytes SECRET = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr std::size_t STREAM_BYTES = 4 * 1024 * 1024;

// Packet bodies cut from real-shaped chunk data packets (terrain columns with their palettes,
// heightmaps and direct sections), so zlib sees what it sees in play, not all zeros.
const Bytes& traffic_corpus() {
    static const Bytes corpus = [] {
        Bytes out;
        for (std::int32_t x = 0; x < 8; ++x) {
            Bytes body = quill::fixtures::encode_chunk_body(quill::fixtures::terrain_column(x, -x));
            out.insert(out.end(), body.begin(), body.end());
        }
        return out;
    }();
    return corpus;
}

Bytes body_like_traffic(std::size_t size, std::uint32_t seed) {
    const Bytes& corpus = traffic_corpus();
    Bytes out;
    out.reserve(size);
    std::size_t pos = (static_cast<std::size_t>(seed) * 7919 * 64) % corpus.size();
    while (out.size() < size) {
        std::size_t n = std::min(size - out.size(), corpus.size() - pos);
        out.insert(out.end(), corpus.begin() + static_cast<std::ptrdiff_t>(pos),
                   corpus.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos = 0;
    }
    return out;
}

struct Stream {
    Bytes wire;
    std::size_t frames = 0;
    std::size_t data_bytes = 0;
};

Stream build_stream(std::size_t frame_size, Compression compression, bool encrypted) {
    Stream s;
    Bytes plain;
    std::uint32_t seed = 1;
    while (plain.size() < STREAM_BYTES) {
        Bytes frame = quill::net::encode_frame(0x27, body_like_traffic(frame_size, seed++), compression);
        s.data_bytes += frame_size;
        plain.insert(plain.end(), frame.begin(), frame.end());
        ++s.frames;
    }
    if (!encrypted) {
        s.wire = std::move(plain);
        return s;
    }
    Connection sealer(std::make_unique<Capture>(s.wire));
    (void)sealer.enable_encryption(SECRET);
    (void)sealer.write_raw(plain);
    return s;
}

void read_frames(benchmark::State& state, Compression compression, bool encrypted) {
    const auto frame_size = static_cast<std::size_t>(state.range(0));
    const Stream stream = build_stream(frame_size, compression, encrypted);
    for (auto _ : state) {
        Connection conn(std::make_unique<MemoryTransport>(stream.wire));
        if (encrypted) (void)conn.enable_encryption(SECRET);
        for (std::size_t i = 0; i < stream.frames; ++i) {
            auto packet = conn.read_packet(compression);
            if (!packet) {
                state.SkipWithError(packet.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(packet->body.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.wire.size()));
    state.counters["data_per_wire_byte"] =
        static_cast<double>(stream.data_bytes) / static_cast<double>(stream.wire.size());
}

void BM_ReadFramesPlain(benchmark::State& state) { read_frames(state, Compression::off(), false); }
void BM_ReadFramesEncrypted(benchmark::State& state) { read_frames(state, Compression::off(), true); }
void BM_ReadFramesCompressedEncrypted(benchmark::State& state) { read_frames(state, Compression::on(256), true); }

BENCHMARK(BM_ReadFramesPlain)->RangeMultiplier(4)->Range(1 << 10, 1 << 16);
BENCHMARK(BM_ReadFramesEncrypted)->RangeMultiplier(4)->Range(1 << 10, 1 << 16);
BENCHMARK(BM_ReadFramesCompressedEncrypted)->RangeMultiplier(4)->Range(1 << 10, 1 << 16);

// The same OpenSSL's AES-128-CFB8 decrypting a buffer in place, with nothing around it.
void BM_RawCfb8Decrypt(benchmark::State& state) {
    Bytes buffer = body_like_traffic(static_cast<std::size_t>(state.range(0)), 7);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb8(), nullptr, SECRET.data(), SECRET.data());
    for (auto _ : state) {
        int out_len = 0;
        EVP_DecryptUpdate(ctx, buffer.data(), &out_len, buffer.data(), static_cast<int>(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_RawCfb8Decrypt)->Arg(64 * 1024);

// The connection's decrypter on the same buffers: keystream for the whole buffer by batched
// AES-ECB (target: >= 4x BM_RawCfb8Decrypt), and its serial reference.
void cfb8_decrypt(benchmark::State& state, quill::net::Cfb8::Strategy strategy) {
    Bytes buffer = body_like_traffic(static_cast<std::size_t>(state.range(0)), 7);
    auto cipher = quill::net::Cfb8::create(SECRET, quill::net::Cfb8::Direction::Decrypt, strategy);
    if (!cipher) {
        state.SkipWithError("no cipher");
        return;
    }
    for (auto _ : state) {
        cipher->apply(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
void BM_Cfb8DecryptBatched(benchmark::State& state) { cfb8_decrypt(state, quill::net::Cfb8::Strategy::Batched); }
void BM_Cfb8DecryptSerial(benchmark::State& state) { cfb8_decrypt(state, quill::net::Cfb8::Strategy::Serial); }
BENCHMARK(BM_Cfb8DecryptBatched)->Arg(64 * 1024);
BENCHMARK(BM_Cfb8DecryptSerial)->Arg(64 * 1024);

// zlib alone inflating the same kind of frames, for reference.
void BM_RawInflate(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<Bytes> packed;
    std::size_t wire = 0;
    for (std::uint32_t seed = 1; wire < STREAM_BYTES / 4; ++seed) {
        Bytes data = body_like_traffic(size, seed);
        uLongf len = compressBound(static_cast<uLong>(data.size()));
        Bytes out(len);
        compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 6);
        out.resize(len);
        wire += len;
        packed.push_back(std::move(out));
    }
    Bytes out(size);
    for (auto _ : state) {
        for (const auto& p : packed) {
            uLongf len = static_cast<uLongf>(out.size());
            uncompress(out.data(), &len, p.data(), static_cast<uLong>(p.size()));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire));
}
BENCHMARK(BM_RawInflate)->Arg(1 << 10)->Arg(1 << 16);

// Whole chunk data packets as a server compresses them (zlib level 6): the captured column and
// 63 generated ones. zlib's streaming inflate against libdeflate's whole-buffer one, each
// given the declared size.
struct PackedColumns {
    std::vector<Bytes> packed;
    std::size_t largest = 0, wire = 0, data = 0;
};

const PackedColumns& packed_columns() {
    static const PackedColumns columns = [] {
        PackedColumns out;
        for (std::int32_t i = 0; i < 64; ++i) {
            Bytes body = i == 0 ? quill::fixtures::server_column_body()
                                : quill::fixtures::encode_chunk_body(quill::fixtures::terrain_column(i, -i));
            uLongf len = compressBound(static_cast<uLong>(body.size()));
            Bytes packed(len);
            compress2(packed.data(), &len, body.data(), static_cast<uLong>(body.size()), 6);
            packed.resize(len);
            out.largest = std::max(out.largest, body.size());
            out.wire += packed.size();
            out.data += body.size();
            out.packed.push_back(std::move(packed));
        }
        return out;
    }();
    return columns;
}

void BM_InflateColumnsZlib(benchmark::State& state) {
    const auto& columns = packed_columns();
    Bytes out(columns.largest);
    z_stream z{};
    inflateInit(&z);
    for (auto _ : state) {
        for (const auto& p : columns.packed) {
            inflateReset(&z);
            z.next_in = const_cast<Bytef*>(p.data());
            z.avail_in = static_cast<uInt>(p.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    inflateEnd(&z);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * columns.data));
    state.counters["columns/s"] = benchmark::Counter(static_cast<double>(state.iterations() * columns.packed.size()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InflateColumnsZlib)->Unit(benchmark::kMicrosecond);

void BM_InflateColumnsLibdeflate(benchmark::State& state) {
    const auto& columns = packed_columns();
    Bytes out(columns.largest);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const auto& p : columns.packed) {
            std::size_t produced = 0;
            if (libdeflate_zlib_decompress(d, p.data(), p.size(), out.data(), out.size(), &produced) !=
                LIBDEFLATE_SUCCESS) {
                state.SkipWithError("libdeflate failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * columns.data));
    state.counters["columns/s"] = benchmark::Counter(static_cast<double>(state.iterations() * columns.packed.size()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InflateColumnsLibdeflate)->Unit(benchmark::kMicrosecond);

std::vector<std::int32_t> varint_values() {
    std::mt19937 rng(3);
    std::vector<std::int32_t> values(4096);
    // Mostly small values, as lengths, ids and counts are, with some of every width.
    for (auto& v : values) v = static_cast<std::int32_t>(rng() >> (rng() % 32));
    return values;
}

void BM_VarIntEncode(benchmark::State& state) {
    const auto values = varint_values();
    Bytes out(values.size() * 5);
    for (auto _ : state) {
        std::size_t pos = 0;
        for (auto v : values) pos += static_cast<std::size_t>(quill::wire::encode_varint(v, out.data() + pos));
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(pos);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VarIntEncode);

void BM_VarIntDecode(benchmark::State& state) {
    quill::wire::PacketBuf buf;
    const auto values = varint_values();
    for (auto v : values) buf.write_varint(v);
    for (auto _ : state) {
        quill::wire::PacketReader r(buf.bytes());
        std::int64_t sum = 0;
        while (!r.at_end()) sum += *r.read_varint("value");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VarIntDecode);

}  // namespace
