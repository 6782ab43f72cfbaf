#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>

#include "net/connection.hpp"
#include "platform/error.hpp"
#include "platform/try.hpp"
#include "wire/packet.hpp"

namespace quill::protocol {

using wire::PacketBuf;
using wire::PacketReader;

// Selects the decoder of packet type T: `decode(reader, Tag<T>{})`. The packet types live in one
// namespace per state (handshake, status, login, configuration, play), found by argument lookup.
template <class T>
struct Tag {
    explicit Tag() = default;
};

// Which way a packet travels.
enum class Bound { Clientbound, Serverbound };

// A packet type of the tables: its id in its state, its direction, its name (for errors), and a
// pure pair of codecs. Optional trailing fields keep their defaults inside the decoder. Encoders
// cannot fail.
template <class T>
concept PacketType = requires(const T& packet, PacketReader& reader) {
    { T::ID } -> std::convertible_to<std::int32_t>;
    { T::BOUND } -> std::convertible_to<Bound>;
    { T::NAME } -> std::convertible_to<std::string_view>;
    { encode(packet) } -> std::same_as<PacketBuf>;
    { decode(reader, Tag<T>{}) } -> std::same_as<Result<T>>;
};

// Whether a packet's body must end with its last field, as the game requires of every packet.
// A type that sets READ_TO_END false has its bytes after the known fields ignored (the status
// and login answers, whose older and newer forms carry fields the client does not read).
template <PacketType T>
constexpr bool read_to_end() {
    if constexpr (requires { T::READ_TO_END; }) {
        return T::READ_TO_END;
    } else {
        return true;
    }
}

// The error of a packet body with bytes after its last field.
Error leftover_bytes(std::string_view name, std::int32_t id, const PacketReader& reader);

// Decodes a whole packet body as T; bytes left after its fields fail with
// "{name} packet 0x{id}: {n} bytes left over at offset {offset}".
template <PacketType T>
Result<T> decode_body(std::span<const std::uint8_t> body) {
    PacketReader reader(body);
    auto packet = QUILL_TRY(decode(reader, Tag<T>{}));
    if constexpr (read_to_end<T>()) {
        if (!reader.at_end()) [[unlikely]]
            return fail(leftover_bytes(T::NAME, T::ID, reader));
    }
    return packet;
}

// Writes `packet` as one frame under its own id.
template <PacketType T>
Status write_packet(net::Connection& connection, const T& packet, net::Compression compression) {
    return connection.write_packet(T::ID, encode(packet).bytes(), compression);
}

// A count from the wire reserves at most this many items up front: a list of near-empty items
// grows only as its bytes are actually read, so a small body cannot claim memory many times its
// size.
inline constexpr std::size_t RESERVE_LIMIT = 1024;

// Keep-alives and pings, in configuration and in play, carry only an id (64 or 32 bits): each
// state keeps its own types and ids, and they share these codecs.
template <class T>
concept IdPacket = std::same_as<decltype(T::id), std::int64_t> || std::same_as<decltype(T::id), std::int32_t>;

template <IdPacket T>
Result<T> decode_id(PacketReader& reader, const char* what) {
    if constexpr (std::same_as<decltype(T::id), std::int64_t>) {
        return T{QUILL_TRY(reader.read_i64(what))};
    } else {
        return T{QUILL_TRY(reader.read_i32(what))};
    }
}

template <class T>
PacketBuf encode_id(const T& packet) {
    PacketBuf buf;
    if constexpr (std::same_as<decltype(T::id), std::int64_t>) {
        buf.write_i64(packet.id);
    } else {
        buf.write_i32(packet.id);
    }
    return buf;
}

// "unexpected {state} packet 0x{id}": the id as lower-case hex of its 32-bit pattern, two digits at least.
std::unexpected<Error> unexpected_packet(std::string_view state, std::int32_t id);

}  // namespace quill::protocol
