#include "net/connection.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <libdeflate.h>
#include <zlib.h>

#include "net/cipher.hpp"
#include "platform/library.hpp"
#include "platform/try.hpp"

namespace quill::net {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;
constexpr std::size_t INFLATE_CHUNK = 32 * 1024;

// libdeflate, loaded on the first compressed connection rather than at start-up: most commands
// never inflate a frame. Without it frames are inflated by zlib alone.
struct LibDeflate {
#define QUILL_LIBDEFLATE_FUNCTIONS(X) \
    X(libdeflate_alloc_decompressor) X(libdeflate_free_decompressor) X(libdeflate_zlib_decompress)
#define QUILL_LIBDEFLATE_SLOT(name) decltype(&::name) name = nullptr;
    QUILL_LIBDEFLATE_FUNCTIONS(QUILL_LIBDEFLATE_SLOT)
#undef QUILL_LIBDEFLATE_SLOT
    bool loaded = false;
};

const LibDeflate& libdeflate() {
    static const LibDeflate loaded = [] {
        LibDeflate d;
        platform::LibraryLoader library("libdeflate.so.0");
        QUILL_BIND_LIBRARY(library, d, QUILL_LIBDEFLATE_FUNCTIONS);
        d.loaded = library.error().empty();
        return d;
    }();
    return loaded;
}

}  // namespace

// Inflates frames whole with libdeflate (about twice zlib's speed on chunk data), into a buffer
// of the declared size. Anything else (a stream that is corrupt, truncated or longer than
// declared) is inflated again by the zlib state, so results, bounds and error messages stay
// those of zlib.
class Inflater {
public:
    Inflater() {
        if (inflateInit(&z_) != Z_OK) throw std::bad_alloc();
        if (deflate_.loaded) whole_ = deflate_.libdeflate_alloc_decompressor();
    }
    ~Inflater() {
        inflateEnd(&z_);
        if (whole_ != nullptr) deflate_.libdeflate_free_decompressor(whole_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates one zlib stream to its end; more than `limit` bytes of output fails.
    Result<Bytes> inflate_bounded(std::span<const std::uint8_t> input, std::size_t limit, std::int32_t declared) {
        // Deflate expands at most 1032:1, so a lying declared length costs a bounded buffer.
        Bytes out(std::min(limit, input.size() * 1032));
        std::size_t produced = 0;
        if (whole_ != nullptr && deflate_.libdeflate_zlib_decompress(whole_, input.data(), input.size(), out.data(),
                                                                     out.size(), &produced) == LIBDEFLATE_SUCCESS) {
            out.resize(produced);
            return out;
        }
        return inflate_streaming(input, limit, declared);
    }

private:
    Result<Bytes> inflate_streaming(std::span<const std::uint8_t> input, std::size_t limit, std::int32_t declared) {
        inflateReset(&z_);
        Bytes out;
        // Deflate expands at most 1032:1, so the declared length is only trusted up to that; a lying
        // length costs a bounded allocation, an honest one needs no regrowth.
        out.resize(std::min(limit, std::max(INFLATE_CHUNK, input.size() * 1032)) + 1);
        z_.next_in = const_cast<Bytef*>(input.data());
        z_.avail_in = static_cast<uInt>(input.size());
        std::size_t produced = 0;
        for (;;) {
            if (produced == out.size()) {
                if (out.size() > limit) break;
                out.resize(std::min(limit + 1, out.size() * 2));
            }
            z_.next_out = out.data() + produced;
            z_.avail_out = static_cast<uInt>(out.size() - produced);
            int rc = inflate(&z_, Z_NO_FLUSH);
            produced = out.size() - z_.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc == Z_OK) continue;
            if (rc == Z_BUF_ERROR) {
                if (z_.avail_out == 0) continue;
                return fail(ErrorKind::Truncated, "truncated zlib stream");
            }
            return fail(ErrorKind::Malformed, z_.msg != nullptr ? z_.msg : "corrupt zlib stream");
        }
        if (produced > limit) {
            if (limit == static_cast<std::size_t>(declared)) {
                return fail(ErrorKind::Malformed, "inflated data exceeds its declared length {}", declared);
            }
            return fail(ErrorKind::TooLarge, "inflated data exceeds {} bytes", MAX_INFLATED_LENGTH);
        }
        out.resize(produced);
        return out;
    }

    const LibDeflate& deflate_ = libdeflate();
    libdeflate_decompressor* whole_ = nullptr;  // null without libdeflate: zlib does it all
    z_stream z_{};
};

namespace {

Result<Packet> split_id(std::span<const std::uint8_t> data) {
    wire::PacketReader r(data);
    auto id = r.read_varint("packet id");
    if (!id) return fail(std::move(id.error()).with_kind(ErrorKind::Malformed));
    auto rest = r.remaining();
    return Packet{*id, Bytes(rest.begin(), rest.end())};
}

void append_varint(Bytes& out, std::int32_t value) {
    std::uint8_t tmp[5];
    int n = wire::encode_varint(value, tmp);
    out.insert(out.end(), tmp, tmp + n);
}

}  // namespace

Status check_frame_length(std::int32_t length) {
    if (length < 1 || length > MAX_FRAME_LENGTH) return fail(length < 1 ? ErrorKind::Malformed : ErrorKind::TooLarge, "bad frame length {}", length);
    return {};
}

namespace {

Result<Packet> decode_frame_with(Inflater& inflater, std::span<const std::uint8_t> frame, Compression compression) {
    if (!compression.enabled()) return split_id(frame);
    wire::PacketReader r(frame);
    auto declared = r.read_varint("data length");
    if (!declared) return fail(std::move(declared.error()).with_kind(ErrorKind::Malformed));
    // Zero or negative: the data follows uncompressed.
    if (*declared <= 0) return split_id(r.remaining());
    std::size_t limit = std::min(static_cast<std::size_t>(*declared), MAX_INFLATED_LENGTH);
    auto data = QUILL_TRY(inflater.inflate_bounded(r.remaining(), limit, *declared));
    wire::PacketReader d(data);
    auto id = d.read_varint("packet id");
    if (!id) return fail(std::move(id.error()).with_kind(ErrorKind::Malformed));
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(d.position()));
    return Packet{*id, std::move(data)};
}

}  // namespace

Result<Packet> decode_frame(std::span<const std::uint8_t> frame, Compression compression) {
    if (!compression.enabled()) return split_id(frame);
    Inflater inflater;
    return decode_frame_with(inflater, frame, compression);
}

Bytes encode_frame(std::int32_t id, std::span<const std::uint8_t> body, Compression compression) {
    const int id_len = wire::varint_len(id);
    const std::size_t n = static_cast<std::size_t>(id_len) + body.size();
    Bytes out;
    if (!compression.enabled()) {
        out.reserve(5 + n);
        append_varint(out, static_cast<std::int32_t>(n));
        append_varint(out, id);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    const std::int32_t t = *compression.threshold;
    // A negative threshold still uses the compressed frame layout, always uncompressed.
    if (t < 0 || n < static_cast<std::size_t>(t)) {
        out.reserve(6 + n);
        append_varint(out, static_cast<std::int32_t>(n + 1));
        out.push_back(0x00);
        append_varint(out, id);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    Bytes data;
    data.reserve(n);
    append_varint(data, id);
    data.insert(data.end(), body.begin(), body.end());
    uLongf packed_len = compressBound(static_cast<uLong>(data.size()));
    Bytes packed(packed_len);
    // Level 6 with the zlib header and Adler-32 trailer; fails only on memory exhaustion.
    if (compress2(packed.data(), &packed_len, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) {
        throw std::bad_alloc();
    }
    packed.resize(packed_len);
    const auto data_len = static_cast<std::int32_t>(n);
    out.reserve(10 + packed.size());
    append_varint(out, static_cast<std::int32_t>(static_cast<std::size_t>(wire::varint_len(data_len)) + packed.size()));
    append_varint(out, data_len);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

Connection::Connection(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), buffer_(READ_BUFFER_SIZE) {}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

void Connection::close() {
    // Best effort: the peer may be gone already, and close has no one to report to.
    (void)flush_queued();
    transport_.reset();
    begin_ = end_ = 0;
}

bool Connection::encrypted() const { return reader_cipher_ != nullptr; }

Status Connection::flush_queued() {
    if (queued_.empty()) return {};
    return write_raw({});
}

Status Connection::fill() {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    QUILL_TRY(flush_queued());
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    auto n = QUILL_TRY(transport_->read_some(std::span(buffer_).subspan(end_)));
    if (n == 0) return fail(ErrorKind::Closed, "failed to fill whole buffer");
    // Decrypt as the bytes enter the buffer, so everything past `end_` is never plain.
    if (reader_cipher_) reader_cipher_->apply(std::span(buffer_).subspan(end_, n));
    end_ += n;
    return {};
}

Result<std::uint8_t> Connection::read_byte() {
    if (begin_ == end_) {
        QUILL_TRY(fill());
    }
    return buffer_[begin_++];
}

Status Connection::read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        std::size_t take = std::min(out.size(), end_ - begin_);
        if (take > 0) {
            std::memcpy(out.data(), buffer_.data() + begin_, take);
            begin_ += take;
            out = out.subspan(take);
            continue;
        }
        if (out.size() >= buffer_.size() / 2) {
            // Large reads go straight to their destination instead of through the buffer.
            if (!transport_) return fail(ErrorKind::Closed, "connection closed");
            QUILL_TRY(flush_queued());
            auto n = QUILL_TRY(transport_->read_some(out));
            if (n == 0) return fail(ErrorKind::Closed, "failed to fill whole buffer");
            if (reader_cipher_) reader_cipher_->apply(out.first(n));
            out = out.subspan(n);
            continue;
        }
        QUILL_TRY(fill());
    }
    return {};
}

Status Connection::write_raw(std::span<const std::uint8_t> bytes) {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    if (queued_.empty() && !writer_cipher_) return transport_->write_all(bytes);
    // Queued frames go first, in the same write.
    Bytes sealed;
    sealed.swap(queued_);
    sealed.insert(sealed.end(), bytes.begin(), bytes.end());
    if (writer_cipher_) writer_cipher_->apply(sealed);
    return transport_->write_all(sealed);
}

Result<Packet> Connection::read_packet(Compression compression) {
    auto length = QUILL_TRY(read_stream_varint(*this));
    QUILL_TRY(check_frame_length(length));
    const auto l = static_cast<std::size_t>(length);
    if (end_ - begin_ >= l) {
        // The whole frame is already buffered: parse it where it lies.
        auto frame = std::span<const std::uint8_t>(buffer_).subspan(begin_, l);
        begin_ += l;
        return decode(frame, compression);
    }
    // Grow with the bytes that actually arrive: a length the peer declares but never sends must
    // not cost a frame-sized allocation.
    scratch_.clear();
    for (std::size_t have = 0; have < l;) {
        const std::size_t next = std::min(l, std::max(READ_BUFFER_SIZE, have * 2));
        scratch_.resize(next);
        QUILL_TRY(read_exact(std::span(scratch_).subspan(have)));
        have = next;
    }
    auto packet = decode(scratch_, compression);
    // Keep a working buffer, but do not hold on to one huge frame's worth of memory.
    if (scratch_.capacity() > 4 * READ_BUFFER_SIZE) Bytes().swap(scratch_);
    return packet;
}

namespace {

// A frame's length prefix at the front of `bytes`: its value and its size in bytes, or nothing
// while the prefix has not fully arrived.
Result<std::optional<std::pair<std::int32_t, std::size_t>>> peek_frame_length(std::span<const std::uint8_t> bytes) {
    struct Source {
        std::span<const std::uint8_t> bytes;
        std::size_t taken = 0;
        bool ran_out = false;
        Result<std::uint8_t> read_byte() {
            if (taken == bytes.size()) {
                ran_out = true;
                return fail("need more bytes");
            }
            return bytes[taken++];
        }
    } source{bytes};
    auto length = read_stream_varint(source);
    if (!length) {
        if (source.ran_out) return std::nullopt;
        return std::unexpected(std::move(length.error()));
    }
    return std::pair{*length, source.taken};
}

}  // namespace

Result<std::optional<Packet>> Connection::poll_packet(Compression compression) {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    QUILL_TRY(flush_queued());
    for (;;) {
        const auto buffered = std::span<const std::uint8_t>(buffer_).subspan(begin_, end_ - begin_);
        auto prefix = QUILL_TRY(peek_frame_length(buffered));
        std::size_t need = 5;
        if (prefix) {
            const auto [length, prefix_size] = *prefix;
            QUILL_TRY(check_frame_length(length));
            need = prefix_size + static_cast<std::size_t>(length);
            if (end_ - begin_ >= need) {
                auto frame = std::span<const std::uint8_t>(buffer_).subspan(begin_ + prefix_size, need - prefix_size);
                auto packet = decode(frame, compression);
                begin_ += need;
                // A frame that needed a larger buffer does not keep its memory once read.
                if (buffer_.size() > 4 * READ_BUFFER_SIZE && end_ - begin_ <= READ_BUFFER_SIZE) {
                    Bytes smaller(READ_BUFFER_SIZE);
                    std::memcpy(smaller.data(), buffer_.data() + begin_, end_ - begin_);
                    end_ -= begin_;
                    begin_ = 0;
                    buffer_.swap(smaller);
                }
                if (!packet) return std::unexpected(std::move(packet.error()));
                return std::optional(std::move(*packet));
            }
        }
        if (end_ == buffer_.size()) {
            if (begin_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            } else {
                // Grown only as bytes arrive, so a length declared but never sent costs nothing.
                buffer_.resize(std::min(need, buffer_.size() * 2));
            }
        }
        auto ready = QUILL_TRY(transport_->wait_readable(std::chrono::milliseconds(0)));
        if (!ready) return std::nullopt;
        auto n = QUILL_TRY(transport_->read_some(std::span(buffer_).subspan(end_)));
        if (n == 0) return fail(ErrorKind::Closed, "failed to fill whole buffer");
        if (reader_cipher_) reader_cipher_->apply(std::span(buffer_).subspan(end_, n));
        end_ += n;
    }
}

Result<Packet> Connection::decode(std::span<const std::uint8_t> frame, Compression compression) {
    if (!compression.enabled()) return split_id(frame);
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    return decode_frame_with(*inflater_, frame, compression);
}

Status Connection::write_packet(std::int32_t id, std::span<const std::uint8_t> body, Compression compression) {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    Bytes frame = encode_frame(id, body, compression);
    if (!queued_.empty()) return write_raw(frame);
    if (writer_cipher_) writer_cipher_->apply(frame);
    return transport_->write_all(frame);
}

void Connection::queue_packet(std::int32_t id, std::span<const std::uint8_t> body, Compression compression) {
    Bytes frame = encode_frame(id, body, compression);
    queued_.insert(queued_.end(), frame.begin(), frame.end());
}

Status Connection::enable_encryption(std::span<const std::uint8_t> secret) {
    if (reader_cipher_) return fail("encryption already enabled");
    // Frames queued before the switch were meant to go out plain.
    QUILL_TRY(flush_queued());
    auto writer = QUILL_TRY(Cfb8::create(secret, Cfb8::Direction::Encrypt));
    auto reader = QUILL_TRY(Cfb8::create(secret, Cfb8::Direction::Decrypt));
    writer_cipher_ = std::make_unique<Cfb8>(std::move(writer));
    reader_cipher_ = std::make_unique<Cfb8>(std::move(reader));
    // Bytes already received but not yet read came after the switch: they are ciphertext too.
    reader_cipher_->apply(std::span(buffer_).subspan(begin_, end_ - begin_));
    return {};
}

void Connection::close_gracefully(std::chrono::milliseconds drain_time, std::size_t drain_bytes) {
    if (!transport_) return;
    if (flush_queued()) {
        transport_->shutdown_write();
        // Unread bytes at close make the system answer with a reset, so take in what is on its way.
        const auto until = std::chrono::steady_clock::now() + drain_time;
        std::uint8_t sink[16 * 1024];
        for (std::size_t drained = 0; drained < drain_bytes;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto ready = transport_->wait_readable(std::max(left, std::chrono::milliseconds(0)));
            if (!ready || !*ready) break;
            auto n = transport_->read_some(std::span(sink, std::min(sizeof sink, drain_bytes - drained)));
            if (!n || *n == 0) break;
            drained += *n;
        }
    }
    close();
}

Result<bool> Connection::wait_readable(std::chrono::steady_clock::time_point until) {
    if (begin_ != end_) return true;
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    QUILL_TRY(flush_queued());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return transport_->wait_readable(std::max(left, std::chrono::milliseconds(0)));
}

void Connection::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline, std::string message) {
    if (transport_) transport_->set_deadline(deadline, std::move(message));
}

Result<Packet> read_packet(Connection& connection, Compression compression) {
    return connection.read_packet(compression);
}

Status write_packet(Connection& connection, std::int32_t id, std::span<const std::uint8_t> body,
                    Compression compression) {
    return connection.write_packet(id, body, compression);
}

Status enable_encryption(Connection& connection, std::span<const std::uint8_t> secret) {
    return connection.enable_encryption(secret);
}

}  // namespace quill::net
