#include "protocol/login_packets.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "platform/try.hpp"
#include "protocol/text_component.hpp"

namespace quill::protocol::login {

namespace {

// A byte array whose length must be readable (`len_field`) and met by the bytes left (`field`).
Result<wire::Bytes> read_sized(PacketReader& reader, const char* len_field, const char* field) {
    const auto len = QUILL_TRY(reader.read_varint(len_field));
    if (len < 0) {
        return fail(Error(
            ErrorKind::Malformed, field,
            Error(ErrorKind::Malformed, fmt::format("negative length {} before offset {}", len, reader.position()))));
    }
    const auto bytes = QUILL_TRY(reader.read_bytes(static_cast<std::size_t>(len), field));
    return wire::Bytes(bytes.begin(), bytes.end());
}

}  // namespace

Result<Disconnect> decode(PacketReader& reader, Tag<Disconnect>) {
    // A reason that cannot be read is shown as empty; one over the protocol's bound is refused.
    auto reason = reader.read_string("disconnect reason", MAX_TEXT_CHARS);
    if (!reason && reason.error().is(ErrorKind::TooLarge)) return fail(std::move(reason.error()));
    return Disconnect{reason ? std::move(*reason) : std::string()};
}

PacketBuf encode(const Disconnect& packet) {
    PacketBuf buf;
    buf.write_string(packet.reason);
    return buf;
}

Result<EncryptionRequest> decode(PacketReader& reader, Tag<EncryptionRequest>) {
    EncryptionRequest packet;
    packet.server_id = QUILL_TRY(reader.read_string("server id"));
    packet.public_key = QUILL_TRY(read_sized(reader, "pubkey len", "pubkey"));
    packet.verify_token = QUILL_TRY(read_sized(reader, "token len", "token"));
    if (!reader.at_end()) packet.should_authenticate = QUILL_TRY(reader.read_bool("should authenticate"));
    return packet;
}

PacketBuf encode(const EncryptionRequest& packet) {
    PacketBuf buf;
    buf.write_string(packet.server_id);
    buf.write_byte_array(packet.public_key);
    buf.write_byte_array(packet.verify_token);
    buf.write_bool(packet.should_authenticate);
    return buf;
}

Result<LoginSuccess> decode(PacketReader& reader, Tag<LoginSuccess>) {
    LoginSuccess packet;
    packet.uuid = QUILL_TRY(reader.read_uuid("login success uuid"));
    packet.name = QUILL_TRY(reader.read_string("login success name"));
    // Older servers end the body here (or inside the count).
    auto count = reader.read_varint("login success properties");
    if (!count) return packet;
    // Each property takes at least three bytes, so a count above the bytes left cannot be met.
    if (*count < 0 || static_cast<std::size_t>(*count) > reader.left()) {
        return fail(Error(ErrorKind::Malformed, "login success properties",
                          Error(ErrorKind::Malformed, fmt::format("count {} before offset {}, {} bytes left", *count,
                                                                  reader.position(), reader.left()))));
    }
    packet.properties.reserve(std::min<std::size_t>(static_cast<std::size_t>(*count), RESERVE_LIMIT));
    for (std::int32_t i = 0; i < *count; ++i) {
        Property property;
        property.name = QUILL_TRY(reader.read_string("login success properties"));
        property.value = QUILL_TRY(reader.read_string("login success properties"));
        if (QUILL_TRY(reader.read_bool("login success properties"))) {
            property.signature = QUILL_TRY(reader.read_string("login success properties"));
        }
        packet.properties.push_back(std::move(property));
    }
    if (!reader.at_end()) packet.strict_error_handling = QUILL_TRY(reader.read_bool("strict error handling"));
    return packet;
}

PacketBuf encode(const LoginSuccess& packet) {
    PacketBuf buf;
    buf.write_uuid(packet.uuid);
    buf.write_string(packet.name);
    buf.write_varint(static_cast<std::int32_t>(packet.properties.size()));
    for (const auto& property : packet.properties) {
        buf.write_string(property.name);
        buf.write_string(property.value);
        buf.write_bool(property.signature.has_value());
        if (property.signature) buf.write_string(*property.signature);
    }
    buf.write_bool(packet.strict_error_handling);
    return buf;
}

Result<SetCompression> decode(PacketReader& reader, Tag<SetCompression>) {
    // A threshold that cannot be read leaves compression in the plain layout.
    auto threshold = reader.read_varint("compression threshold");
    return SetCompression{threshold ? *threshold : -1};
}

PacketBuf encode(const SetCompression& packet) {
    PacketBuf buf;
    buf.write_varint(packet.threshold);
    return buf;
}

Result<LoginStart> decode(PacketReader& reader, Tag<LoginStart>) {
    LoginStart packet;
    packet.name = QUILL_TRY(reader.read_string("player name"));
    packet.uuid = QUILL_TRY(reader.read_uuid("player uuid"));
    return packet;
}

PacketBuf encode(const LoginStart& packet) {
    PacketBuf buf;
    buf.write_string(packet.name);
    buf.write_uuid(packet.uuid);
    return buf;
}

Result<EncryptionResponse> decode(PacketReader& reader, Tag<EncryptionResponse>) {
    EncryptionResponse packet;
    packet.shared_secret = QUILL_TRY(reader.read_byte_array("shared secret"));
    packet.verify_token = QUILL_TRY(reader.read_byte_array("verify token"));
    return packet;
}

PacketBuf encode(const EncryptionResponse& packet) {
    PacketBuf buf;
    buf.write_byte_array(packet.shared_secret);
    buf.write_byte_array(packet.verify_token);
    return buf;
}

Result<LoginAcknowledged> decode(PacketReader&, Tag<LoginAcknowledged>) { return LoginAcknowledged{}; }

PacketBuf encode(const LoginAcknowledged&) { return {}; }

}  // namespace quill::protocol::login
