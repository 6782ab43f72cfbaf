#include <fstream>
#include <iterator>

#include "support/chunk_fixture.hpp"

namespace quill::test {

wire::Bytes server_column_body() {
    std::ifstream in(QUILL_TEST_DATA_DIR "/server-column-0-0.bin", std::ios::binary);
    return wire::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quill::test
