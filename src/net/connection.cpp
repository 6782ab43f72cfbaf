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
    transport_.reset();
    splitter_.clear();
}

bool Connection::encrypted() const { return splitter_.decrypting(); }

Status Connection::fill() {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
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
    if (!writer_cipher_) return transport_->write_all(bytes);
    Bytes sealed(bytes.begin(), bytes.end());
    writer_cipher_->apply(sealed);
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

Status Connection::write_packet(std::int32_t id, std::span<const std::uint8_t> body, Compression compression) {
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    Bytes frame = encode_frame(id, body, compression);
    if (writer_cipher_) writer_cipher_->apply(frame);
    return transport_->write_all(frame);
}

Status Connection::enable_encryption(std::span<const std::uint8_t> secret) {
    if (splitter_.decrypting()) return fail("encryption already enabled");
    auto writer = QUILL_TRY(Cfb8::create(secret, Cfb8::Direction::Encrypt));
    QUILL_TRY(splitter_.enable_decryption(secret));
    writer_cipher_ = std::make_unique<Cfb8>(std::move(writer));
    return {};
}

Result<bool> Connection::wait_readable(std::chrono::steady_clock::time_point until) {
    if (!splitter_.buffered().empty()) return true;
    if (!transport_) return fail(ErrorKind::Closed, "connection closed");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return transport_->wait_readable(std::max(left, std::chrono::milliseconds(0)));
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
