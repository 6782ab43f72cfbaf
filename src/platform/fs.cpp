/*
 * Provides file reads and writes with defined failure behaviour: bounded whole-file reads, atomic
 * replacement through a temporary file renamed over the target, and OutputFile, which holds a
 * command's output in a temporary file until commit. OutputFile::open decides once how the
 * destination is published: renamed into place beside a regular or not-yet-existing target, or
 * copied in place into standard output or another special file. commit acts on that choice. System
 * failures become Errors through os_error.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "platform/try.hpp"

namespace quill::platform {

namespace {

// ENOENT maps to NotFound and every other errno to Io; the message is the system's text for the
// code.
std::unexpected<Error> os_error(int err) {
    return fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, std::strerror(err));
}

mode_t current_umask() {
    // umask can only be read by setting it; one thread, so putting it back at once is safe.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// 0 or the errno of the first failed write.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    // Short writes continue from where they stopped and EINTR is retried, so the whole span is
    // written unless a real error occurs.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::filesystem::path temp_name_beside(const std::filesystem::path& path) {
    // Six random bytes give a 12-digit hex suffix appended to the path itself, so the temporary
    // sits in the target's directory and the later rename stays within one file system.
    std::array<std::uint8_t, 6> tag{};
    random_bytes(tag);
    std::filesystem::path temp = path;
    temp += ".tmp-" + to_hex(tag);
    return temp;
}

// The file a chain of symlinks ends at (which need not exist yet); relative links count from
// the directory of the link.
Result<std::filesystem::path> final_target(std::filesystem::path path) {
    constexpr int MAX_LINKS = 40;  // the kernel's own limit
    // Each pass resolves one link; after MAX_LINKS hops the chain is treated as a loop and fails
    // with ELOOP.
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return os_error(errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) return os_error(ec.value());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return os_error(ELOOP);
}

// An unnamed file in the temporary directory, for bytes that are copied elsewhere later.
Result<int> anonymous_temp_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quill-out-XXXXXX";
    // mkostemp fills in the XXXXXX and creates the file exclusively; unlinking it at once leaves
    // the descriptor as its only reference, so the bytes vanish when it is closed.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    ::unlink(name.c_str());
    return fd;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    // Only exact multiples read in MiB: 4194304 gives "4 MiB", 1048577 gives "1048577 bytes", 0
    // gives "0 bytes".
    if (bytes >= MiB && bytes % MiB == 0) return fmt::format("{} MiB", bytes / MiB);
    return fmt::format("{} bytes", bytes);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    return read_file(path, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    auto too_large = [&] {
        ::close(fd);
        return fail(ErrorKind::TooLarge, "larger than {}", size_text(max_size));
    };
    struct stat st {};
    // The up-front size check applies only to regular files; pipes and devices report no usable
    // size and rely on the check in the loop.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > max_size) return too_large();
    }
    std::string out;
    char buf[65536];
    for (;;) {
        // Checked after each append and before the next read, so the loop stops within one 64 KiB
        // buffer of the limit and never returns more than max_size bytes.
        if (out.size() > max_size) return too_large();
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
    // Sets the final mode explicitly, limited to permission bits and the umask: mode 0644 gives
    // 0644 under umask 022 and 0600 under umask 077.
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
    // The data reaches disk before the rename, so the new name never points at unwritten bytes; a
    // sync error is reported ahead of a close error.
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

Result<OutputFile> OutputFile::open(const std::filesystem::path& path) {
    OutputFile out;
    struct stat std_out {};
    // Compared by device and inode, so a path naming whatever standard output is connected to is
    // treated like "-".
    const bool have_std_out = ::fstat(STDOUT_FILENO, &std_out) == 0;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return os_error(errno);

    if (path == "-" || (exists && have_std_out && st.st_dev == std_out.st_dev && st.st_ino == std_out.st_ino)) {
        out.standard_output_ = true;
        out.in_place_ = true;
    } else if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Opened by its own name: /dev/stdout and /dev/fd/N are links the kernel resolves.
        out.destination_ = path;
        out.in_place_ = true;
    }
    // In-place destinations collect bytes in an unnamed temporary file, and commit copies them
    // over.
    if (out.in_place_) {
        out.fd_ = QUILL_TRY(anonymous_temp_file());
        return out;
    }

    // Regular or new destinations are resolved through symlinks first, so the temporary sits
    // beside the real file and the rename replaces it while the link stays.
    out.destination_ = QUILL_TRY(final_target(path));
    std::filesystem::path temp = temp_name_beside(out.destination_);
    out.fd_ = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out.fd_ < 0) return os_error(errno);
    out.temp_ = std::move(temp);
    // A replaced file keeps its permissions (a report kept private stays private).
    if (exists && S_ISREG(st.st_mode)) ::fchmod(out.fd_, st.st_mode & 07777);
    return out;
}

// The source is left with fd -1 and no temporary name, so its destructor neither closes nor
// unlinks anything.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::exchange(other.temp_, {})),
      destination_(std::move(other.destination_)), in_place_(other.in_place_),
      standard_output_(other.standard_output_) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return os_error(EBADF);
    if (int err = write_all(fd_, bytes); err != 0) return os_error(err);
    return {};
}

Status OutputFile::commit() {
    if (fd_ < 0) return os_error(EBADF);
    // The descriptor is taken first, so a second commit fails with EBADF and the destructor does
    // not close it again.
    const int fd = std::exchange(fd_, -1);
    if (!in_place_) {
        int sync_err = ::fsync(fd) != 0 ? errno : 0;
        int close_err = ::close(fd) != 0 ? errno : 0;
        if (sync_err != 0 || close_err != 0) return os_error(sync_err != 0 ? sync_err : close_err);
        if (::rename(temp_.c_str(), destination_.c_str()) != 0) return os_error(errno);
        // Cleared only after a successful rename so the destructor does not unlink the published
        // file; after a failure temp_ stays and is removed.
        temp_.clear();
        return {};
    }

    int target = STDOUT_FILENO;
    if (standard_output_) {
        std::fflush(stdout);
    } else {
        target = ::open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
        if (target < 0) {
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
    }
    // The temporary file's offset sits at its end after writing, so it is rewound before copying;
    // the first error stops the copy and is the one returned.
    int err = ::lseek(fd, 0, SEEK_SET) < 0 ? errno : 0;
    std::uint8_t buf[65536];
    while (err == 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        err = write_all(target, std::span(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    if (target != STDOUT_FILENO && ::close(target) != 0 && err == 0) err = errno;
    if (err != 0) return os_error(err);
    return {};
}

Status write_output(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // On any failure the OutputFile is destroyed uncommitted, so the destination is untouched.
    auto out = QUILL_TRY(OutputFile::open(path));
    QUILL_TRY(out.write(bytes));
    return out.commit();
}

Status write_output(const std::filesystem::path& path, std::string_view text) {
    return write_output(path, as_bytes(text));
}

}  // namespace quill::platform
