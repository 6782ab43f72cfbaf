#include "platform/fs.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.hpp"

namespace quill::platform {

namespace {

std::unexpected<Error> os_error(int err) { return fail(std::strerror(err)); }

mode_t current_umask() {
    // umask can only be read by setting it; one thread, so putting it back at once is safe.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
    std::array<std::uint8_t, 6> tag{};
    random_bytes(tag);
    std::filesystem::path temp = path;
    temp += ".tmp-" + to_hex(tag);

    // Owner-only until written: the bytes may be secret.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777U & ~current_umask())) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error(err);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return os_error(err);
        }
        done += static_cast<std::size_t>(n);
    }
    int sync_err = ::fsync(fd) != 0 ? errno : 0;
    int close_err = ::close(fd) != 0 ? errno : 0;
    if (sync_err != 0 || close_err != 0) {
        ::unlink(temp.c_str());
        return os_error(sync_err != 0 ? sync_err : close_err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode) {
    return write_file_atomic(path, as_bytes(text), mode);
}

}  // namespace quill::platform
