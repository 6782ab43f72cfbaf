#include "net/frame_splitter.hpp"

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

constexpr std::size_t INFLATE_CHUNK = 32 * 1024;

// libdeflate, loaded on the first compressed connection rather than at start-up: most commands
// never inflate a frame. Without it frames are inflated by zlib alone.
struct LibDeflate {
// clang-format off
#define QUILL_LIBDEFLATE_FUNCTIONS(X) \
    X(libdeflate_alloc_decompressor) X(libdeflate_free_decompressor) X(libdeflate_zlib_decompress)
// clang-format on
#define QUILL_LIBDEFLATE_SLOT(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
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

// A VarInt at the front of `bytes`, or the error `field` when it is cut short or too long.
Result<wire::VarIntPrefix> leading_varint(std::span<const std::uint8_t> bytes, const char* field) {
    const auto prefix = wire::decode_varint_prefix(bytes);
    if (prefix.state != wire::VarIntPrefix::State::Complete) return fail(ErrorKind::Malformed, field);
    return prefix;
}

Result<Packet> split_id(std::span<const std::uint8_t> data) {
    const auto id = QUILL_TRY(leading_varint(data, "packet id"));
    const auto rest = data.subspan(static_cast<std::size_t>(id.length));
    return Packet{id.value, Bytes(rest.begin(), rest.end())};
}

void append_varint(Bytes& out, std::int32_t value) {
    std::uint8_t tmp[5];
    int n = wire::encode_varint(value, tmp);
    out.insert(out.end(), tmp, tmp + n);
}

}  // namespace

Status check_frame_length(std::int32_t length) {
    if (length < 1 || length > MAX_FRAME_LENGTH) {
        return fail(length < 1 ? ErrorKind::Malformed : ErrorKind::TooLarge, "bad frame length {}", length);
    }
    return {};
}

namespace {

Result<Packet> decode_frame_with(Inflater& inflater, std::span<const std::uint8_t> frame, Compression compression) {
    if (!compression.enabled()) return split_id(frame);
    const auto declared = QUILL_TRY(leading_varint(frame, "data length"));
    const auto rest = frame.subspan(static_cast<std::size_t>(declared.length));
    // Zero or negative: the data follows uncompressed.
    if (declared.value <= 0) return split_id(rest);
    std::size_t limit = std::min(static_cast<std::size_t>(declared.value), MAX_INFLATED_LENGTH);
    auto data = QUILL_TRY(inflater.inflate_bounded(rest, limit, declared.value));
    const auto id = QUILL_TRY(leading_varint(data, "packet id"));
    data.erase(data.begin(), data.begin() + id.length);
    return Packet{id.value, std::move(data)};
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
    if (!compression.threshold) {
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

FrameSplitter::FrameSplitter(std::size_t initial_buffer) : initial_buffer_(std::max<std::size_t>(initial_buffer, 16)) {}
FrameSplitter::FrameSplitter(FrameSplitter&&) noexcept = default;
FrameSplitter& FrameSplitter::operator=(FrameSplitter&&) noexcept = default;
FrameSplitter::~FrameSplitter() = default;

std::span<std::uint8_t> FrameSplitter::receive_buffer() {
    if (buffer_.empty()) buffer_.resize(initial_buffer_);
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0 && (end_ == buffer_.size() || begin_ >= buffer_.size() / 2)) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) {
        // Full with one unfinished frame: grow by doubling with what arrives, never to a length
        // that is only declared.
        std::size_t grown = buffer_.size() * 2;
        const auto prefix = wire::decode_varint_prefix(buffered());
        if (prefix.state == wire::VarIntPrefix::State::Complete && check_frame_length(prefix.value)) {
            grown = std::min(grown, static_cast<std::size_t>(prefix.length) + static_cast<std::size_t>(prefix.value));
        }
        buffer_.resize(std::max(grown, buffer_.size() + 1));
    }
    return std::span(buffer_).subspan(end_);
}

void FrameSplitter::received(std::size_t n) {
    // Decrypt as the bytes enter the buffer, so everything buffered is plain.
    if (cipher_) cipher_->apply(std::span(buffer_).subspan(end_, n));
    end_ += n;
}

void FrameSplitter::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto room = receive_buffer();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        received(n);
        bytes = bytes.subspan(n);
    }
}

std::optional<std::int32_t> FrameSplitter::pending_length() const {
    const auto prefix = wire::decode_varint_prefix(buffered());
    if (prefix.state != wire::VarIntPrefix::State::Complete || !check_frame_length(prefix.value)) return std::nullopt;
    return prefix.value;
}

Result<std::optional<Packet>> FrameSplitter::next() {
    const auto bytes = buffered();
    const auto prefix = wire::decode_varint_prefix(bytes);
    if (prefix.state == wire::VarIntPrefix::State::Incomplete) return std::nullopt;
    if (prefix.state == wire::VarIntPrefix::State::TooLong) return fail(ErrorKind::Malformed, "varint too long");
    QUILL_TRY(check_frame_length(prefix.value));
    const auto length = static_cast<std::size_t>(prefix.value);
    const auto whole = static_cast<std::size_t>(prefix.length) + length;
    if (bytes.size() < whole) return std::nullopt;
    auto packet = decode(bytes.subspan(static_cast<std::size_t>(prefix.length), length));
    begin_ += whole;
    // A frame that needed a larger buffer does not keep its memory once read.
    if (buffer_.size() > 4 * initial_buffer_ && end_ - begin_ <= initial_buffer_) {
        Bytes smaller(initial_buffer_);
        std::memcpy(smaller.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        buffer_.swap(smaller);
    }
    if (!packet) return std::unexpected(std::move(packet.error()));
    return std::optional(std::move(*packet));
}

Result<Packet> FrameSplitter::decode(std::span<const std::uint8_t> frame) {
    if (!compression_.enabled()) return split_id(frame);
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    return decode_frame_with(*inflater_, frame, compression_);
}

Status FrameSplitter::enable_decryption(std::span<const std::uint8_t> secret) {
    auto cipher = QUILL_TRY(Cfb8::create(secret, Cfb8::Direction::Decrypt));
    cipher_ = std::make_unique<Cfb8>(std::move(cipher));
    // Bytes already received but not yet taken came after the switch: they are ciphertext too.
    cipher_->apply(std::span(buffer_).subspan(begin_, end_ - begin_));
    return {};
}

void FrameSplitter::clear() {
    Bytes().swap(buffer_);
    begin_ = end_ = 0;
}

}  // namespace quill::net
