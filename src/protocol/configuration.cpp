/*
 * Runs the configuration phase as one loop on the connection. It sends the fixed client
 * information bytes, then reads packets until the server finishes or disconnects. Keep alive and
 * ping bodies are echoed back unchanged under the serverbound reply ids. A known packs request
 * gets a body built once before the loop, and registry data packets are only counted. A failed
 * read or write ends the stage with that error.
 */
#include "protocol/configuration.hpp"

namespace quill::protocol {

namespace {

// Serverbound ids, written by this stage; several share numbers with the clientbound ids below, so
// the two groups must not be mixed.
constexpr std::int32_t CLIENT_INFORMATION_ID = 0x00;
constexpr std::int32_t ACKNOWLEDGE_FINISH = 0x03;
constexpr std::int32_t KEEP_ALIVE_REPLY = 0x04;
constexpr std::int32_t PONG = 0x05;
constexpr std::int32_t KNOWN_PACKS = 0x07;

constexpr std::int32_t DISCONNECT = 0x02;
constexpr std::int32_t FINISH = 0x03;
constexpr std::int32_t KEEP_ALIVE = 0x04;
constexpr std::int32_t PING = 0x05;
constexpr std::int32_t REGISTRY_DATA = 0x07;
constexpr std::int32_t SELECT_KNOWN_PACKS = 0x0E;

}  // namespace

// Same layout that write_packs produces for a one-element list: a VarInt count of 1, then
// namespace, id and version as strings.
wire::Bytes known_packs_body() {
    wire::PacketBuf body;
    body.write_varint(1);
    body.write_string("minecraft");
    body.write_string("core");
    body.write_string("1.21");
    return body.take();
}

Result<std::uint64_t> run_configuration_stage(net::Connection& connection, net::Compression compression) {
    if (auto sent = connection.write_packet(CLIENT_INFORMATION_ID, CLIENT_INFORMATION, compression); !sent) {
        return fail(std::move(sent.error()));
    }
    // Built once and reused for every known packs request in the loop.
    const wire::Bytes known_packs = known_packs_body();
    std::uint64_t registry_packets = 0;
    for (;;) {
        auto packet = connection.read_packet(compression);
        if (!packet) return fail(std::move(packet.error()));
        // Only the cases that write something assign this; registry data and unknown ids leave it
        // as constructed before the check below.
        Status answered;
        switch (packet->id) {
            case DISCONNECT: {
                // The reason may be a binary tag; only a leading string is shown.
                wire::PacketReader reader(packet->body);
                // If no leading string reads, the reason shown is empty.
                return fail("configuration disconnect: {}", reader.read_string().value_or(""));
            }
            // The acknowledgement is written before returning, so the stage ends only once the
            // server's finish request has been answered.
            case FINISH:
                if (auto acked = connection.write_packet(ACKNOWLEDGE_FINISH, {}, compression); !acked) {
                    return fail(std::move(acked.error()));
                }
                return registry_packets;
            case KEEP_ALIVE:
                answered = connection.write_packet(KEEP_ALIVE_REPLY, packet->body, compression);
                break;
            case PING:
                answered = connection.write_packet(PONG, packet->body, compression);
                break;
            // Counted only; the body is neither parsed nor checked.
            case REGISTRY_DATA:
                ++registry_packets;
                break;
            case SELECT_KNOWN_PACKS:
                answered = connection.write_packet(KNOWN_PACKS, known_packs, compression);
                break;
            default:
                break;
        }
        if (!answered) return fail(std::move(answered.error()));
    }
}

}  // namespace quill::protocol
