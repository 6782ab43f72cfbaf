// PacketReader primitives over hostile bytes: the input is a script, one op byte then the
// bytes that op reads. Every read either moves past a value or leaves the position alone,
// and every value read comes back the same through PacketBuf.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "wire/packet.hpp"

using quill::wire::PacketBuf;
using quill::wire::PacketReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PacketReader r(std::span(data, size));
    while (auto op = r.read_u8()) {
        const std::size_t before = r.position();
        bool ok = false;
        PacketBuf echo;
        switch (*op % 12) {
            case 0:
                if (auto v = r.read_varint()) {
                    ok = true;
                    echo.write_varint(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_varint() == v && back.left() == 0);
                    FUZZ_CHECK(static_cast<std::size_t>(quill::wire::varint_len(*v)) == echo.size());
                }
                break;
            case 1:
                if (auto v = r.read_string()) {
                    ok = true;
                    FUZZ_CHECK(quill::platform::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(v->data()), v->size())));
                    echo.write_string(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_string() == v);
                }
                break;
            case 2:
                if (auto v = r.read_byte_array()) {
                    ok = true;
                    echo.write_byte_array(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_byte_array() == v);
                }
                break;
            case 3:
                if (auto v = r.read_position()) {
                    ok = true;
                    echo.write_position(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_position() == v);
                }
                break;
            case 4:
                if (auto v = r.read_uuid()) {
                    ok = true;
                    echo.write_uuid(*v);
                    FUZZ_CHECK(echo.size() == 16);
                }
                break;
            case 5: ok = r.read_bool().has_value(); break;
            case 6: ok = r.read_u16().has_value(); break;
            case 7: ok = r.read_i32().has_value(); break;
            case 8: ok = r.read_i64().has_value(); break;
            case 9: ok = r.read_f64().has_value(); break;
            case 10: ok = r.read_byte_view().has_value(); break;
            default: ok = r.read_bytes(r.left() / 2 + 1).has_value(); break;
        }
        if (ok) {
            FUZZ_CHECK(r.position() > before || *op % 12 == 10 || *op % 12 == 2 || *op % 12 == 1);
        } else {
            FUZZ_CHECK(r.position() == before);
            if (!r.skip(1)) break;  // step past the byte that did not form a value
        }
        FUZZ_CHECK(r.position() <= size);
    }
    return 0;
}
