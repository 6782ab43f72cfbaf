// Frame reading over a hostile byte stream. The first byte picks compression (off, or on with
// threshold 0 or 256) and how many bytes the stream hands over per read (1 to 64, so frames
// arrive split at every point); the rest is the stream. Frames are read until the first error.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_check.hpp"
#include "net/connection.hpp"

namespace {

class ScriptedTransport : public quill::net::Transport {
public:
    ScriptedTransport(std::span<const std::uint8_t> bytes, std::size_t slice) : bytes_(bytes), slice_(slice) {}

    quill::Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), slice_, bytes_.size() - pos_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }
    quill::Status write_all(std::span<const std::uint8_t>) override { return {}; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::size_t slice_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const auto compression = (mode & 3) == 0   ? quill::net::Compression::off()
                             : (mode & 3) == 1 ? quill::net::Compression::on(0)
                                               : quill::net::Compression::on(256);
    const std::size_t slice = 1 + (mode >> 2);
    quill::net::Connection connection(std::make_unique<ScriptedTransport>(std::span(data + 1, size - 1), slice));
    for (int frames = 0; frames < 10000; ++frames) {
        auto packet = connection.read_packet(compression);
        if (!packet) {
            FUZZ_CHECK(!packet.error().message().empty());
            break;
        }
        FUZZ_CHECK(packet->body.size() <= quill::net::MAX_INFLATED_LENGTH);
    }
    return 0;
}
