#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/error.hpp"
#include "wire/packet.hpp"

namespace quill::net {

using wire::Bytes;

struct Packet {
    std::int32_t id = 0;
    Bytes body;
    friend bool operator==(const Packet&, const Packet&) = default;
};

// Off, or on with a threshold. Held by the session code and passed with every read and write.
struct Compression {
    std::optional<std::int32_t> threshold;

    static constexpr Compression off() { return {}; }
    static constexpr Compression on(std::int32_t threshold) { return {threshold}; }
    constexpr bool enabled() const { return threshold.has_value(); }
};

// Largest frame length accepted on reading; writing has no limit.
inline constexpr std::int32_t MAX_FRAME_LENGTH = 8388608;
// Largest inflated data of one compressed frame (also bounded by its declared data length).
inline constexpr std::size_t MAX_INFLATED_LENGTH = 8 * 1024 * 1024;

class Cfb8;
class Inflater;

// The one place frames are cut out of a byte stream. Bytes go in as they arrive (decrypted on
// the way in once decryption is on); out comes a whole frame, "need more", or the framing error.
// It holds what the stream needs between frames: the buffered bytes, the compression setting,
// the inflater and the read direction's cipher. It never reads a socket itself, so blocking
// readers, event loops and tests feed it alike.
class FrameSplitter {
public:
    // `initial_buffer`: the first allocation, made when the first bytes are received; the
    // buffer grows only as bytes arrive, so a length declared but never sent costs nothing.
    explicit FrameSplitter(std::size_t initial_buffer = 64 * 1024);
    FrameSplitter(FrameSplitter&&) noexcept;
    FrameSplitter& operator=(FrameSplitter&&) noexcept;
    FrameSplitter(const FrameSplitter&) = delete;
    FrameSplitter& operator=(const FrameSplitter&) = delete;
    ~FrameSplitter();

    void set_compression(Compression compression) { compression_ = compression; }
    Compression compression() const { return compression_; }

    // Room for the next read from the stream (never empty); report what was written with
    // `received`, which decrypts it.
    std::span<std::uint8_t> receive_buffer();
    void received(std::size_t n);
    // Copies bytes in (receive_buffer + received).
    void feed(std::span<const std::uint8_t> bytes);

    // The next whole frame, std::nullopt while more bytes are needed, or the framing error
    // ("varint too long", "bad frame length {L}", "packet id", "data length", the inflater's).
    Result<std::optional<Packet>> next();
    // The declared length of the frame at the front once its prefix is whole and valid.
    std::optional<std::int32_t> pending_length() const;

    // Decrypts every byte from here on, those already buffered but not yet taken included.
    // "Invalid Length" unless the secret has 16 bytes.
    Status enable_decryption(std::span<const std::uint8_t> secret);
    bool decrypting() const { return cipher_ != nullptr; }

    // Byte level: what is buffered (plain) and not yet taken, and taking it.
    std::span<const std::uint8_t> buffered() const {
        return std::span<const std::uint8_t>(buffer_).subspan(begin_, end_ - begin_);
    }
    void consume(std::size_t n) { begin_ += n; }
    // Drops what is buffered and the memory holding it.
    void clear();

private:
    Result<Packet> decode(std::span<const std::uint8_t> frame);

    std::size_t initial_buffer_;
    Bytes buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    Compression compression_;
    std::unique_ptr<Cfb8> cipher_;
    std::unique_ptr<Inflater> inflater_;
};

// Pure frame codecs, usable on captured bytes (tests, fuzzers).
// `encode_frame` builds a whole frame, length prefix included, without encryption.
Bytes encode_frame(std::int32_t id, std::span<const std::uint8_t> body, Compression compression);
// `decode_frame` parses the L bytes after a frame's length prefix.
Result<Packet> decode_frame(std::span<const std::uint8_t> frame, Compression compression);
// Checks a frame length read from the wire: "bad frame length {L}" outside 1..MAX_FRAME_LENGTH.
Status check_frame_length(std::int32_t length);

}  // namespace quill::net
