#include <gtest/gtest.h>

#include "packet_table.hpp"
#include "protocol/handshake_packets.hpp"

namespace quill::protocol {
namespace {

using test::Bytes;
using test::cat;
using test::expect_decode_error;
using test::expect_layout;

TEST(HandshakePackets, IntentionLayout) {
    SCOPED_TRACE("status on 127.0.0.1:25565");
    expect_layout(handshake::Intention{767, "127.0.0.1", 25565, 1},
                  cat({{0xFF, 0x05}, "127.0.0.1", {0x63, 0xDD}, {0x01}}));
    SCOPED_TRACE("login on an IPv6 literal, port 1");
    expect_layout(handshake::Intention{767, "::1", 1, 2}, cat({{0xFF, 0x05}, "::1", {0x00, 0x01}, {0x02}}));
}

TEST(HandshakePackets, IntentionCutShortNamesTheField) {
    const Bytes full = cat({{0xFF, 0x05}, "a", {0x63, 0xDD}, {0x01}});
    const struct {
        std::size_t keep;
        const char* want;
    } cases[] = {{0, "protocol version"}, {1, "protocol version"}, {2, "server address"},
                 {4, "server port"},      {5, "server port"},      {6, "next state"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        expect_decode_error<handshake::Intention>(Bytes(full.begin(), full.begin() + static_cast<long>(c.keep)),
                                                   c.want);
    }
}

}  // namespace
}  // namespace quill::protocol
