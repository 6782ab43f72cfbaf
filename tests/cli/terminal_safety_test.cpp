#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_peer.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"

namespace quill::test {
namespace {

// Clears the screen, sets the window title, and returns to the start of the line to print a
// fake error over the real output.
const std::string HOSTILE = "\x1b[2J\x1b]0;owned\x07\rError: fake";
const std::string SHOWN = "\\x1b[2J\\x1b]0;owned\\x07\\x0dError: fake";

// No byte that could drive a terminal: C0 controls other than the line break, DEL, and C1
// controls in either encoding.
void expect_no_raw_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
            ADD_FAILURE() << "raw byte " << int(c) << " at " << i << " of " << nlohmann::json(std::string(text)).dump();
            return;
        }
    }
}

wire::Bytes string_body(std::string_view text) {
    wire::PacketBuf buf;
    buf.write_string(text);
    return buf.take();
}

TEST(TerminalSafety, StatusTextFromAServerIsShownEscaped) {
    nlohmann::json status = {{"version", {{"name", HOSTILE}, {"protocol", 767}}},
                             {"players", {{"max", 1}, {"online", 0}}},
                             {"description", {{"text", HOSTILE}}}};
    LoopbackPeer peer([text = status.dump()](LoopbackPeer::Session& s) -> Status {
        for (int i = 0; i < 2; ++i) {
            if (auto p = s.read(); !p) return std::unexpected(p.error());
        }
        if (auto ok = s.send(0x00, string_body(text)); !ok) return ok;
        auto ping = s.read();
        if (!ping) return std::unexpected(ping.error());
        return s.send(0x01, ping->body);
    });
    TempDir home;
    const RunOptions options{.env = {{"HOME", home.path().string()}}};
    ASSERT_EQ(run_quill({"servers", "add", "evil", "127.0.0.1", "--port", std::to_string(peer.port())}, options).status,
              0);

    auto r = run_quill({"servers", "ping"}, options);
    EXPECT_TRUE(peer.finish());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("| " + SHOWN + " | 0/1 | " + SHOWN + "\n"), std::string::npos) << r.out;
    expect_no_raw_controls(r.out);
    expect_no_raw_controls(r.err);
}

TEST(TerminalSafety, KickReasonInTheErrorReportIsShownEscaped) {
    LoopbackPeer peer([](LoopbackPeer::Session& s) -> Status {
        for (int i = 0; i < 2; ++i) {
            if (auto p = s.read(); !p) return std::unexpected(p.error());
        }
        // Login disconnect with raw control bytes in the reason.
        return s.send(0x00, string_body(HOSTILE));
    });
    auto r = run_quill({"login-offline", "127.0.0.1", "Alex", "--port", std::to_string(peer.port())});
    EXPECT_TRUE(peer.finish());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_NE(r.err.find(SHOWN), std::string::npos) << r.err;
    expect_no_raw_controls(r.err);
}

TEST(TerminalSafety, ModTextIsShownEscapedAndJsonReportsKeepTheOriginal) {
    TempDir dir;
    // TOML and Lua escapes put the raw bytes into the mod's id, version and log line.
    dir.write("mcmod.toml", "id = \"m\\u001b[2J\"\nversion = \"1\\r2\"\n");
    dir.write("main.lua", "mc.log('t\\27]0;x\\7', '\\27[2J\\27]0;owned\\7\\rError: fake')\n");
    auto r = run_quill({"mods", dir.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[mod:t\\x1b]0;x\\x07] " + SHOWN + "\nloaded 1 mod(s)\n- m\\x1b[2J v1\\x0d2\n");
    expect_no_raw_controls(r.out);

    auto manifest =
        dir.write("fabric.mod.json", nlohmann::json{{"id", "m"}, {"version", "1"}, {"name", HOSTILE}}.dump());
    auto report = run_quill({"mod", manifest.string()});
    EXPECT_EQ(report.status, 0) << report.err;
    expect_no_raw_controls(report.out);
    EXPECT_EQ(nlohmann::json::parse(report.out)["Fabric"]["name"], HOSTILE);
}

}  // namespace
}  // namespace quill::test
