#include "protocol/login_packets.hpp"

#include "platform/try.hpp"

namespace quill::protocol::login {

namespace {

// A byte array whose length must be readable (`len_field`) and met by the bytes left (`field`).
Result<wire::Bytes> read_sized(PacketReader& reader, const char* len_field, const char* field) {
    auto len = reader.read_varint();
    if (!len) return fail(len_field);
    if (*len < 0 || static_cast<std::size_t>(*len) > reader.left()) return fail(field);
    auto bytes = reader.read_bytes(static_cast<std::size_t>(*len));
    return wire::Bytes(bytes->begin(), bytes->end());
}

}  // namespace

Result<Disconnect> decode(PacketReader& reader, Tag<Disconnect>) {
    return Disconnect{reader.read_string().value_or("")};
}

PacketBuf encode(const Disconnect& packet) {
    PacketBuf buf;
    buf.write_string(packet.reason);
    return buf;
}

Result<EncryptionRequest> decode(PacketReader& reader, Tag<EncryptionRequest>) {
    EncryptionRequest packet;
    auto server_id = reader.read_string();
    if (!server_id) return fail("server id");
    packet.server_id = std::move(*server_id);
    packet.public_key = QUILL_TRY(read_sized(reader, "pubkey len", "pubkey"));
    packet.verify_token = QUILL_TRY(read_sized(reader, "token len", "token"));
    packet.should_authenticate = reader.read_bool().value_or(true);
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
    auto uuid = reader.read_uuid();
    if (!uuid) return fail("login success uuid");
    packet.uuid = *uuid;
    auto name = reader.read_string();
    if (!name) return fail("login success name");
    packet.name = std::move(*name);
    auto count = reader.read_varint();
    if (!count) return packet;
    // Each property takes at least three bytes, so a count above the bytes left cannot be met.
    if (*count < 0 || static_cast<std::size_t>(*count) > reader.left()) return fail("login success properties");
    packet.properties.reserve(static_cast<std::size_t>(*count));
    for (std::int32_t i = 0; i < *count; ++i) {
        Property property;
        auto property_name = reader.read_string();
        auto value = property_name ? reader.read_string() : std::nullopt;
        auto signed_flag = value ? reader.read_bool() : std::nullopt;
        if (!signed_flag) return fail("login success properties");
        if (*signed_flag) {
            auto signature = reader.read_string();
            if (!signature) return fail("login success properties");
            property.signature = std::move(*signature);
        }
        property.name = std::move(*property_name);
        property.value = std::move(*value);
        packet.properties.push_back(std::move(property));
    }
    packet.strict_error_handling = reader.read_bool().value_or(false);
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
    return SetCompression{reader.read_varint().value_or(-1)};
}

PacketBuf encode(const SetCompression& packet) {
    PacketBuf buf;
    buf.write_varint(packet.threshold);
    return buf;
}

Result<LoginStart> decode(PacketReader& reader, Tag<LoginStart>) {
    LoginStart packet;
    auto name = reader.read_string();
    if (!name) return fail("player name");
    packet.name = std::move(*name);
    auto uuid = reader.read_uuid();
    if (!uuid) return fail("player uuid");
    packet.uuid = *uuid;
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
    auto secret = reader.read_byte_array();
    if (!secret) return fail("shared secret");
    packet.shared_secret = std::move(*secret);
    auto token = reader.read_byte_array();
    if (!token) return fail("verify token");
    packet.verify_token = std::move(*token);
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
