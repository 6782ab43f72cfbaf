// The chat packets over hostile bytes: the first byte picks the decoder, the rest is the body. A
// failure is about the bytes (truncated, malformed, too large); a packet that decodes renders to a
// line with nothing a terminal would act on, within the text bound, and its encoding is stable.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "protocol/chat.hpp"
#include "protocol/text_component.hpp"

namespace {

using namespace quill::protocol;

bool safe(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return text.size() <= MAX_TEXT_CHARS * 8;  // escapes at most quadruple a character's bytes
}

template <PacketType T>
void check(std::span<const std::uint8_t> body) {
    auto decoded = decode_body<T>(body);
    if (!decoded) {
        const auto& error = decoded.error();
        FUZZ_CHECK(error.is(quill::ErrorKind::Truncated) || error.is(quill::ErrorKind::Malformed) ||
                   error.is(quill::ErrorKind::TooLarge));
        return;
    }
    if constexpr (std::is_same_v<T, play::PlayerChat> || std::is_same_v<T, play::DisguisedChat>) {
        ChatTypes types;
        types.set_names({"minecraft:chat", "minecraft:msg_command_outgoing", "minecraft:team_msg_command_incoming"});
        FUZZ_CHECK(safe(chat_line(*decoded, types, builtin_translations()).text));
    } else if constexpr (std::is_same_v<T, play::SystemChat> || std::is_same_v<T, play::CombatDeath>) {
        FUZZ_CHECK(safe(chat_line(*decoded, builtin_translations()).text));
    }
    const auto bytes = play::encode(*decoded).take();
    auto again = decode_body<T>(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(play::encode(*again).bytes() == bytes);
}

using Check = void (*)(std::span<const std::uint8_t>);

constexpr Check CHECKS[] = {
    check<play::SystemChat>, check<play::PlayerChat>,  check<play::DisguisedChat>, check<play::CombatDeath>,
    check<play::SetHealth>,  check<play::ChatCommand>, check<play::ClientCommand>, check<play::MessageAcknowledgement>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    CHECKS[data[0] % std::size(CHECKS)](std::span(data + 1, size - 1));
    return 0;
}
