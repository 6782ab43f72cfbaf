#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uuid.hpp"
#include "protocol/codec.hpp"

// The login state.
namespace quill::protocol::login {

// Clientbound 0x00: the reason is a JSON text component, kept as text (empty when absent).
struct Disconnect {
    static constexpr std::int32_t ID = 0x00;
    static constexpr const char* NAME = "login disconnect";
    static constexpr Bound BOUND = Bound::Clientbound;
    static constexpr bool READ_TO_END = false;
    std::string reason;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
Result<Disconnect> decode(PacketReader& reader, Tag<Disconnect>);
PacketBuf encode(const Disconnect& packet);

// Clientbound 0x01. `should_authenticate` is absent before 1.20.5 and then reads as true.
struct EncryptionRequest {
    static constexpr std::int32_t ID = 0x01;
    static constexpr const char* NAME = "login encryption request";
    static constexpr Bound BOUND = Bound::Clientbound;
    static constexpr bool READ_TO_END = false;
    std::string server_id;
    wire::Bytes public_key;  // DER SubjectPublicKeyInfo, as received
    wire::Bytes verify_token;
    bool should_authenticate = true;
    friend bool operator==(const EncryptionRequest&, const EncryptionRequest&) = default;
};
// Fails with "server id", "pubkey len", "pubkey", "token len" or "token".
Result<EncryptionRequest> decode(PacketReader& reader, Tag<EncryptionRequest>);
PacketBuf encode(const EncryptionRequest& packet);

struct Property {
    std::string name;
    std::string value;
    std::optional<std::string> signature;
    friend bool operator==(const Property&, const Property&) = default;
};

// Clientbound 0x02. A missing property count reads as no properties.
struct LoginSuccess {
    static constexpr std::int32_t ID = 0x02;
    static constexpr const char* NAME = "login success";
    static constexpr Bound BOUND = Bound::Clientbound;
    static constexpr bool READ_TO_END = false;
    platform::Uuid uuid;
    std::string name;
    std::vector<Property> properties;
    bool strict_error_handling = false;
    friend bool operator==(const LoginSuccess&, const LoginSuccess&) = default;
};
// Fails with "login success uuid", "login success name" or "login success properties".
Result<LoginSuccess> decode(PacketReader& reader, Tag<LoginSuccess>);
PacketBuf encode(const LoginSuccess& packet);

// Clientbound 0x03. A missing threshold reads as -1.
struct SetCompression {
    static constexpr std::int32_t ID = 0x03;
    static constexpr const char* NAME = "login set compression";
    static constexpr Bound BOUND = Bound::Clientbound;
    static constexpr bool READ_TO_END = false;
    std::int32_t threshold = -1;
    friend bool operator==(const SetCompression&, const SetCompression&) = default;
};
Result<SetCompression> decode(PacketReader& reader, Tag<SetCompression>);
PacketBuf encode(const SetCompression& packet);

// Serverbound 0x00.
struct LoginStart {
    static constexpr std::int32_t ID = 0x00;
    static constexpr const char* NAME = "login start";
    static constexpr Bound BOUND = Bound::Serverbound;
    std::string name;
    platform::Uuid uuid;
    friend bool operator==(const LoginStart&, const LoginStart&) = default;
};
// Fails with "player name" or "player uuid".
Result<LoginStart> decode(PacketReader& reader, Tag<LoginStart>);
PacketBuf encode(const LoginStart& packet);

// Serverbound 0x01: the shared secret and the verify token, each sealed with the server's key.
struct EncryptionResponse {
    static constexpr std::int32_t ID = 0x01;
    static constexpr const char* NAME = "login encryption response";
    static constexpr Bound BOUND = Bound::Serverbound;
    wire::Bytes shared_secret;
    wire::Bytes verify_token;
    friend bool operator==(const EncryptionResponse&, const EncryptionResponse&) = default;
};
// Fails with "shared secret" or "verify token".
Result<EncryptionResponse> decode(PacketReader& reader, Tag<EncryptionResponse>);
PacketBuf encode(const EncryptionResponse& packet);

// Serverbound 0x03, empty: the client enters the configuration state.
struct LoginAcknowledged {
    static constexpr std::int32_t ID = 0x03;
    static constexpr const char* NAME = "login acknowledged";
    static constexpr Bound BOUND = Bound::Serverbound;
    friend bool operator==(const LoginAcknowledged&, const LoginAcknowledged&) = default;
};
Result<LoginAcknowledged> decode(PacketReader& reader, Tag<LoginAcknowledged>);
PacketBuf encode(const LoginAcknowledged& packet);

}  // namespace quill::protocol::login
