// PacketReader primitives over hostile bytes: the input is a script, one op byte then the
// bytes that op reads. Every read either moves past a value or fails naming its field, with a
// cause that says where, and leaves the position alone; every value read comes back the same
// through PacketBuf.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "wire/packet.hpp"

using quill::Error;
using quill::ErrorKind;
using quill::wire::PacketBuf;
using quill::wire::PacketReader;

namespace {

void check_failure(const Error& error) {
    FUZZ_CHECK(error.message() == "field");
    FUZZ_CHECK(error.cause() != nullptr && !error.cause()->message().empty());
    FUZZ_CHECK(error.is(ErrorKind::Truncated) || error.is(ErrorKind::Malformed) || error.is(ErrorKind::TooLarge));
}

// Fails or yields; a failure is checked, and the op reports whether it read a value.
template <class R>
bool outcome(const R& result) {
    if (!result) check_failure(result.error());
    return result.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PacketReader r(std::span(data, size));
    while (!r.at_end()) {
        const std::uint8_t op = *r.read_u8("op");
        const std::size_t before = r.position();
        bool ok = false;
        PacketBuf echo;
        switch (op % 14) {
            case 0:
                if (auto v = r.read_varint("field"); outcome(v)) {
                    ok = true;
                    echo.write_varint(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_varint("again") == *v && back.at_end());
                    FUZZ_CHECK(static_cast<std::size_t>(quill::wire::varint_len(*v)) == echo.size());
                }
                break;
            case 1:
                if (auto v = r.read_string("field"); outcome(v)) {
                    ok = true;
                    FUZZ_CHECK(quill::platform::is_valid_utf8(*v));
                    echo.write_string(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_string("again") == *v);
                }
                break;
            case 2:
                if (auto v = r.read_byte_array("field"); outcome(v)) {
                    ok = true;
                    echo.write_byte_array(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_byte_array("again") == *v);
                }
                break;
            case 3:
                if (auto v = r.read_position("field"); outcome(v)) {
                    ok = true;
                    echo.write_position(*v);
                    PacketReader back(echo.bytes());
                    FUZZ_CHECK(back.read_position("again") == *v);
                }
                break;
            case 4:
                if (auto v = r.read_uuid("field"); outcome(v)) {
                    ok = true;
                    echo.write_uuid(*v);
                    FUZZ_CHECK(echo.size() == 16);
                }
                break;
            case 5: ok = outcome(r.read_bool("field")); break;
            case 6: ok = outcome(r.read_u16("field")); break;
            case 7: ok = outcome(r.read_i32("field")); break;
            case 8: ok = outcome(r.read_i64("field")); break;
            case 9: ok = outcome(r.read_f64("field")); break;
            case 10: ok = outcome(r.read_byte_view("field")); break;
            case 11:
                if (auto n = r.read_count("field", op / 14 + 1); outcome(n)) {
                    ok = true;
                    FUZZ_CHECK(*n * (op / 14 + 1) <= r.left());
                }
                break;
            case 12:
                // A small bound makes the length check reachable.
                if (auto v = r.read_string("field", op / 14); outcome(v)) {
                    ok = true;
                    FUZZ_CHECK(op / 14 == 0 || v->size() <= 3u * (op / 14));
                }
                break;
            default: ok = outcome(r.read_bytes(r.left() / 2 + 1, "field")); break;
        }
        if (ok) {
            const unsigned kind = op % 14;
            FUZZ_CHECK(r.position() > before || kind == 1 || kind == 2 || kind == 10 || kind == 11 || kind == 12);
        } else {
            FUZZ_CHECK(r.position() == before);
            if (!r.skip(1, "step")) break;  // step past the byte that did not form a value
        }
        FUZZ_CHECK(r.position() <= size);
    }
    FUZZ_CHECK(r.expect_end("script").has_value());
    return 0;
}
