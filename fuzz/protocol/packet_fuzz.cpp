// Every packet decoder of the tables (client and demo server) over hostile bytes: the first byte
// picks the decoder, the rest is the packet body. A failure names its field (or the packet whose
// bytes were left over); a body that decodes must encode to bytes that decode to the same bytes
// again (compared as bytes, so NaN coordinates compare equal).
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/configuration_packets.hpp"
#include "protocol/handshake_packets.hpp"
#include "protocol/login_packets.hpp"
#include "protocol/play_packets.hpp"
#include "protocol/status_packets.hpp"
#include "protocol/text_component.hpp"

namespace {

using namespace quill::protocol;

template <PacketType T>
void check(std::span<const std::uint8_t> body) {
    auto decoded = decode_body<T>(body);
    if (!decoded) {
        const auto& error = decoded.error();
        FUZZ_CHECK(!error.message().empty());
        // Everything the decoders report is about the bytes, never something else.
        FUZZ_CHECK(error.is(quill::ErrorKind::Truncated) || error.is(quill::ErrorKind::Malformed) ||
                   error.is(quill::ErrorKind::TooLarge));
        return;
    }

    const auto bytes = encode(*decoded).take();
    auto again = decode_body<T>(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(encode(*again).bytes() == bytes);
}

void check_json_text(std::span<const std::uint8_t> body) {
    auto text = flatten_json_text(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // Flattened text is safe to show: no control characters are left.
    for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

using Check = void (*)(std::span<const std::uint8_t>);

constexpr Check CHECKS[] = {
    check<handshake::Intention>,
    check<login::Disconnect>,
    check<login::EncryptionRequest>,
    check<login::LoginSuccess>,
    check<login::SetCompression>,
    check<login::LoginStart>,
    check<login::EncryptionResponse>,
    check<login::LoginAcknowledged>,
    check<status::StatusRequest>,
    check<status::StatusResponse>,
    check<status::PingRequest>,
    check<status::PongResponse>,
    check<configuration::Disconnect>,
    check<configuration::KeepAlive>,
    check<configuration::Ping>,
    check<configuration::RegistryData>,
    check<configuration::SelectKnownPacks>,
    check<configuration::ClientInformation>,
    check<configuration::KnownPacks>,
    check<configuration::FinishConfiguration>,
    check<configuration::AcknowledgeFinishConfiguration>,
    check<configuration::KeepAliveResponse>,
    check<configuration::Pong>,
    check<play::ChunkBatchFinished>,
    check<play::Disconnect>,
    check<play::KeepAlive>,
    check<play::Login>,
    check<play::Ping>,
    check<play::SynchronizePlayerPosition>,
    check<play::ConfirmTeleportation>,
    check<play::ChatMessage>,
    check<play::ChunkBatchReceived>,
    check<play::ChunkBatchStart>,
    check<play::KeepAliveResponse>,
    check<play::Pong>,
    check_json_text,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    CHECKS[data[0] % std::size(CHECKS)](std::span(data + 1, size - 1));
    return 0;
}
