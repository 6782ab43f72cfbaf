#include "support/zip_writer.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <minizip/zip.h>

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
