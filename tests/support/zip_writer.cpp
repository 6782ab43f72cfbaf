#include "support/zip_writer.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <minizip/zip.h>
#include <zlib.h>

namespace quill::test {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) throw std::runtime_error("cannot create " + path.string());
    for (const auto& e : entries) {
        zip_fileinfo info{};
        int method = e.deflate ? Z_DEFLATED : 0;
        int level = e.deflate ? Z_DEFAULT_COMPRESSION : 0;
        if (zipOpenNewFileInZip64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, 0) !=
                ZIP_OK ||
            zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write entry " + e.name);
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + path.string());
}

namespace {

constexpr std::uint64_t SEGMENT = std::uint64_t{1} << 20;

// Raw deflate of `count` bytes of `fill`, ended with a full flush: byte-aligned and free of
// references to earlier data, so copies of it can follow each other in one stream.
std::string deflate_segment(std::uint64_t count, char fill, int flush) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string input(count, fill);
    std::string out(deflateBound(&z, static_cast<uLong>(count)) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

struct Stream {
    std::string data;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

Stream bomb_stream(std::uint64_t size, char fill) {
    Stream s;
    s.size = size;
    std::string one = deflate_segment(SEGMENT, fill, Z_FULL_FLUSH);
    std::string one_bytes(SEGMENT, fill);
    uLong one_crc = crc32(0, reinterpret_cast<const Bytef*>(one_bytes.data()), static_cast<uInt>(SEGMENT));
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t i = 0; i < size / SEGMENT; ++i) {
        s.data += one;
        crc = crc32_combine(crc, one_crc, static_cast<z_off_t>(SEGMENT));
    }
    if (auto rest = size % SEGMENT; rest != 0) {
        s.data += deflate_segment(rest, fill, Z_FULL_FLUSH);
        std::string bytes(rest, fill);
        crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(rest)),
                            static_cast<z_off_t>(rest));
    }
    s.data += deflate_segment(0, fill, Z_FINISH);  // the final, empty block
    s.crc = static_cast<std::uint32_t>(crc);
    return s;
}

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, static_cast<std::uint32_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint32_t>((v >> 16) & 0xFFFF));
}

// The fields local and central headers share, from "version needed" to the name length.
void put_common(std::string& out, const Stream& s, std::size_t name_length) {
    put16(out, 20);      // version needed
    put16(out, 0);       // flags
    put16(out, 8);       // deflate
    put16(out, 0);       // time
    put16(out, 0x21);    // date: 1980-01-01
    put32(out, s.crc);
    put32(out, s.data.size());
    put32(out, s.size);
    put16(out, static_cast<std::uint32_t>(name_length));
    put16(out, 0);       // extra length
}

}  // namespace

void write_bomb_zip(const std::filesystem::path& path, const std::vector<BombEntrySpec>& entries,
                    bool shared_stream) {
    std::string out;
    std::string directory;
    Stream shared;
    std::uint64_t shared_offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.size > 0xFFFFFFFFu) throw std::invalid_argument("bomb entries stay below 4 GiB");
        Stream stream;
        std::uint64_t offset = out.size();
        if (!shared_stream || i == 0) {
            stream = bomb_stream(e.size, e.fill);
            put32(out, 0x04034b50);
            put_common(out, stream, e.name.size());
            out += e.name;
            out += stream.data;
            if (shared_stream) {
                shared = stream;
                shared_offset = offset;
            }
        } else {
            stream = shared;
            offset = shared_offset;
        }
        put32(directory, 0x02014b50);
        put16(directory, 20);  // version made by
        put_common(directory, stream, e.name.size());
        put16(directory, 0);   // comment length
        put16(directory, 0);   // disk
        put16(directory, 0);   // internal attributes
        put32(directory, 0);   // external attributes
        put32(directory, offset);
        directory += e.name;
    }
    std::uint64_t directory_offset = out.size();
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, directory.size());
    put32(out, directory_offset);
    put16(out, 0);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

void patch_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to) {
    if (from.size() != to.size()) throw std::invalid_argument("patch must keep the length");
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto at = bytes.find(from);
    if (at == std::string::npos) throw std::runtime_error("pattern not found in " + path.string());
    bytes.replace(at, from.size(), to);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quill::test
