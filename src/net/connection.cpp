#include "net/connection.hpp"

#include <algorithm>
#include <cstring>

#include "net/cipher.hpp"
#include "platform/try.hpp"

namespace quill::net {

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

void Connection::close() {
    // Best effort: the peer may be gone already, and close has no one to report to.
    (void)flush_queued();
    transport_.reset();
    splitter_.clear();
}

bool Connection::encrypted() const { return splitter_.decrypting(); }

Status Connection::flush_queued() {
    if (queued_.empty()) return {};
    return write_raw({});
}

Status Connection::fill() {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    QUILL_TRY(flush_queued());
    const auto room = splitter_.receive_buffer();
    const auto n = QUILL_TRY(transport_->read_some(room));
    if (n == 0) return fail(ErrorKind::Closed, "failed to fill whole buffer");
    splitter_.received(n);
    return {};
}

Result<std::uint8_t> Connection::read_byte() {
    if (splitter_.buffered().empty()) {
        QUILL_TRY(fill());
    }
    const std::uint8_t b = splitter_.buffered().front();
    splitter_.consume(1);
    return b;
}

Status Connection::read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const auto buffered = splitter_.buffered();
        const std::size_t take = std::min(out.size(), buffered.size());
        if (take > 0) {
            std::memcpy(out.data(), buffered.data(), take);
            splitter_.consume(take);
            out = out.subspan(take);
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
    splitter_.set_compression(compression);
    for (;;) {
        auto packet = QUILL_TRY(splitter_.next());
        if (packet) return std::move(*packet);
        QUILL_TRY(fill());
    }
}

Result<std::optional<Packet>> Connection::poll_packet(Compression compression) {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    QUILL_TRY(flush_queued());
    splitter_.set_compression(compression);
    for (;;) {
        auto packet = QUILL_TRY(splitter_.next());
        if (packet) return packet;
        auto ready = QUILL_TRY(transport_->wait_readable(std::chrono::milliseconds(0)));
        if (!ready) return std::nullopt;
        QUILL_TRY(fill());
    }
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
    if (splitter_.decrypting()) return fail("encryption already enabled");
    // Frames queued before the switch were meant to go out plain.
    QUILL_TRY(flush_queued());
    auto writer = QUILL_TRY(Cfb8::create(secret, Cfb8::Direction::Encrypt));
    QUILL_TRY(splitter_.enable_decryption(secret));
    writer_cipher_ = std::make_unique<Cfb8>(std::move(writer));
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
    if (!splitter_.buffered().empty()) return true;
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
