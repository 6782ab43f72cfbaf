#include "platform/zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

namespace quill::platform::zip {

namespace {

// Upper half of code page 437; the lower half is ASCII.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// File access for minizip: pread through two small caches, one of which usually holds the
// central directory while the other follows entry data, so the many tiny header reads
// minizip makes do not each cost a system call or evict each other.
struct Source {
    static constexpr std::size_t BLOCK = 16384;
    struct Block {
        std::array<unsigned char, BLOCK> bytes;
        std::uint64_t start = 0;
        std::size_t length = 0;
        std::uint64_t used = 0;
    };

    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    std::array<Block, 2> blocks;
    std::size_t last = 0;
    std::uint64_t tick = 0;
    int error = 0;

    ~Source() {
        if (fd >= 0) ::close(fd);
    }

    bool holds(const Block& b, std::uint64_t at) const { return at >= b.start && at - b.start < b.length; }

    // Reads at `pos` with pread, retrying interruptions; 0 at end of file, -1 on error.
    ssize_t raw_read(unsigned char* out, std::size_t n) {
        if (pos >= size) return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - pos));
        for (;;) {
            ssize_t got = ::pread(fd, out, n, static_cast<off_t>(pos));
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            error = errno;
            return -1;
        }
    }

    std::size_t read(unsigned char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            Block* hit = nullptr;
            for (auto& b : blocks) {
                if (holds(b, pos)) hit = &b;
            }
            if (hit != nullptr) {
                hit->used = ++tick;
                last = static_cast<std::size_t>(hit - blocks.data());
                std::size_t offset = pos - hit->start;
                std::size_t k = std::min(hit->length - offset, n - done);
                std::memcpy(out + done, hit->bytes.data() + offset, k);
                done += k;
                pos += k;
                continue;
            }
            if (n - done >= BLOCK) {
                ssize_t got = raw_read(out + done, n - done);
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
                pos += static_cast<std::uint64_t>(got);
                continue;
            }
            Block& victim = blocks[0].used <= blocks[1].used ? blocks[0] : blocks[1];
            ssize_t got = raw_read(victim.bytes.data(), BLOCK);
            if (got <= 0) break;
            victim.start = pos;
            victim.length = static_cast<std::size_t>(got);
            victim.used = ++tick;
            last = static_cast<std::size_t>(&victim - blocks.data());
        }
        return done;
    }
};

voidpf ZCALLBACK source_open(voidpf, const void* source, int) { return const_cast<void*>(source); }

uLong ZCALLBACK source_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto& s = *static_cast<Source*>(stream);
    // minizip reads headers one byte at a time: serve those straight from the current block.
    const auto& b = s.blocks[s.last];
    std::uint64_t offset = s.pos - b.start;
    if (s.pos >= b.start && offset < b.length && size <= b.length - offset) {
        auto* out = static_cast<unsigned char*>(buf);
        if (size == 1) {
            *out = b.bytes[offset];
        } else {
            std::memcpy(out, b.bytes.data() + offset, size);
        }
        s.pos += size;
        return size;
    }
    return static_cast<uLong>(s.read(static_cast<unsigned char*>(buf), size));
}

uLong ZCALLBACK source_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK source_tell(voidpf, voidpf stream) { return static_cast<Source*>(stream)->pos; }

long ZCALLBACK source_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto& s = *static_cast<Source*>(stream);
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: s.pos = offset; break;
        case ZLIB_FILEFUNC_SEEK_CUR: s.pos += offset; break;
        case ZLIB_FILEFUNC_SEEK_END: s.pos = s.size + offset; break;
        default: return -1;
    }
    return 0;
}

// The Source is owned by the Archive, not by minizip.
int ZCALLBACK source_close(voidpf, voidpf) { return 0; }

int ZCALLBACK source_error(voidpf, voidpf stream) { return static_cast<Source*>(stream)->error; }

// minizip never looks for the end record at offset 0, so it rejects an archive with no
// entries at all: a lone end-of-central-directory record (plus its comment).
bool is_bare_empty_archive(Source& source) {
    std::array<unsigned char, 22> record{};
    source.pos = 0;
    if (source.size < record.size() || source.read(record.data(), record.size()) != record.size()) return false;
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(record[at] | (record[at + 1] << 8)); };
    bool signature = record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6;
    return signature && u16(8) == 0 && u16(10) == 0 && source.size == record.size() + u16(20);
}

std::unexpected<Error> os_error(int err) { return fail(std::strerror(err)); }

}  // namespace

std::string decode_name(std::string_view raw) {
    if (is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size() * 2);
    for (char ch : raw) {
        auto c = static_cast<unsigned char>(ch);
        append_utf8(out, c < 0x80 ? char32_t{c} : char32_t{CP437_HIGH[c - 0x80]});
    }
    return out;
}

bool is_directory_name(std::string_view raw) { return raw.ends_with('/') || raw.ends_with('\\'); }

struct Archive::State {
    Budget budget;
    std::uint64_t inflated = 0;
    Source source;
    zlib_filefunc64_def functions{};
    unzFile handle = nullptr;
    std::size_t declared = 0;
    std::vector<Entry> entries;
    std::vector<unz64_file_pos> positions;
    // Set when the directory scan stopped early: entries from index `entries.size()` on fail.
    std::optional<Error> scan_error;

    ~State() {
        if (handle != nullptr) unzClose(handle);
    }
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::expected<Archive, OpenError> Archive::open(const std::filesystem::path& path, Budget budget) {
    auto file_error = [](int err) { return std::unexpected(OpenError{OpenStage::file, os_error(err).error()}); };
    auto zip_error = [](std::string message) {
        return std::unexpected(OpenError{OpenStage::archive, Error(std::move(message))});
    };

    auto state = std::make_unique<State>();
    state->budget = budget;
    Source& source = state->source;
    source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0) return file_error(errno);
    struct stat st {};
    if (::fstat(source.fd, &st) != 0) return file_error(errno);
    if (S_ISDIR(st.st_mode)) return file_error(EISDIR);
    source.size = static_cast<std::uint64_t>(st.st_size);

    state->functions = zlib_filefunc64_def{source_open, source_read, source_write, source_tell,
                                           source_seek,  source_close, source_error, nullptr};
    state->handle = unzOpen2_64(&source, &state->functions);
    if (state->handle == nullptr) {
        if (source.error != 0) return file_error(source.error);
        if (is_bare_empty_archive(source)) return Archive(std::move(state));
        return zip_error("not a zip archive");
    }
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(state->handle, &info) != UNZ_OK) return zip_error("not a zip archive");
    state->declared = static_cast<std::size_t>(info.number_entry);

    // A lying entry count must not drive an allocation: each header is at least 46 bytes.
    std::size_t plausible = std::min<std::uint64_t>(info.number_entry, source.size / 46);
    state->entries.reserve(plausible);
    state->positions.reserve(plausible);

    std::string name(65536, '\0');  // a name length is a 16-bit field
    int rc = state->declared == 0 ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(state->handle);
    while (rc == UNZ_OK) {
        unz_file_info64 file_info{};
        rc = unzGetCurrentFileInfo64(state->handle, &file_info, name.data(), static_cast<uLong>(name.size()),
                                     nullptr, 0, nullptr, 0);
        if (rc != UNZ_OK) break;
        std::string_view raw(name.data(), std::min<std::size_t>(file_info.size_filename, name.size()));
        unz64_file_pos position{};
        rc = unzGetFilePos64(state->handle, &position);
        if (rc != UNZ_OK) break;
        Entry entry;
        if (is_valid_utf8(raw)) {
            entry.name = raw;
        } else {
            entry.name = decode_name(raw);
            entry.cp437_raw = std::string(raw);
        }
        entry.uncompressed_size = file_info.uncompressed_size;
        entry.compressed_size = file_info.compressed_size;
        state->entries.push_back(std::move(entry));
        state->positions.push_back(position);
        rc = unzGoToNextFile(state->handle);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE || state->entries.size() != state->declared) {
        if (source.error != 0) {
            state->scan_error = Error(std::strerror(source.error));
        } else {
            state->scan_error = Error(fmt::format("bad zip entry header at index {}", state->entries.size()));
        }
    }
    return Archive(std::move(state));
}

std::size_t Archive::size() const { return state_->declared; }

Result<const Entry*> Archive::entry(std::size_t index) const {
    if (index < state_->entries.size()) return &state_->entries[index];
    if (state_->scan_error) return fail(*state_->scan_error);
    return fail("no zip entry at index {}", index);
}

std::uint64_t Archive::inflated() const { return state_->inflated; }

Status Archive::stream(std::size_t index, const Sink& sink) {
    auto found = entry(index);
    if (!found) return fail(found.error());
    const Entry& e = **found;
    const Budget& budget = state_->budget;
    // A compressed size past the end of the file is a lie that must not widen the ratio allowance.
    std::uint64_t compressed = std::min(e.compressed_size, state_->source.size);
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t ratio_cap = std::max(RATIO_FREE_BYTES, compressed > MAX / MAX_RATIO ? MAX : compressed * MAX_RATIO);
    // Each limit is checked on the declared size first, then on the bytes as they come.
    auto over_budget = [&](std::uint64_t bytes) -> std::optional<Error> {
        if (bytes > budget.entry) return Error(fmt::format("entry {} is larger than {}", e.name, size_text(budget.entry)));
        if (bytes > ratio_cap) {
            return Error(fmt::format("entry {} inflates more than {} times its compressed size", e.name, MAX_RATIO));
        }
        if (bytes > budget.total - std::min(budget.total, state_->inflated)) {
            return Error(fmt::format("archive inflates past {} at entry {}", size_text(budget.total), e.name));
        }
        return std::nullopt;
    };
    if (auto over = over_budget(e.uncompressed_size)) return fail(std::move(*over));

    unzFile handle = state_->handle;
    state_->source.error = 0;
    if (unzGoToFilePos64(handle, &state_->positions[index]) != UNZ_OK ||
        unzOpenCurrentFile(handle) != UNZ_OK) {
        return fail("cannot open entry {}", e.name);
    }
    std::array<char, 65536> chunk;
    std::uint64_t done = 0;
    int got = 0;
    while ((got = unzReadCurrentFile(handle, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
        done += static_cast<std::uint64_t>(got);
        std::optional<Error> stop = over_budget(done);
        if (!stop) {
            if (auto taken = sink(std::string_view(chunk.data(), static_cast<std::size_t>(got))); !taken) {
                stop = taken.error();
            }
        }
        if (stop) {
            unzCloseCurrentFile(handle);
            state_->inflated += done;
            return fail(std::move(*stop));
        }
    }
    state_->inflated += done;
    int closed = unzCloseCurrentFile(handle);
    if (got < 0) {
        if (state_->source.error != 0) return os_error(state_->source.error);
        return fail("damaged data in {}", e.name);
    }
    if (done != e.uncompressed_size) {
        return fail("size mismatch in {}: expected {} bytes, found {}", e.name, e.uncompressed_size, done);
    }
    if (closed == UNZ_CRCERROR) return fail("CRC-32 mismatch in {}", e.name);
    if (closed != UNZ_OK) return fail("damaged data in {}", e.name);
    return {};
}

Result<std::string> Archive::read(std::size_t index) {
    auto found = entry(index);
    if (!found) return fail(found.error());
    std::string out;
    // The declared size is within the budget once stream() accepts it; reserving it saves the
    // copies of growing, and the bytes counted while inflating never pass it.
    auto status = stream(index, [&](std::string_view piece) -> Status {
        if (out.capacity() == 0) out.reserve(static_cast<std::size_t>((*found)->uncompressed_size));
        out.append(piece);
        return {};
    });
    if (!status) return fail(status.error());
    return out;
}

Result<std::string> Archive::read_text(std::size_t index) {
    auto bytes = read(index);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return fail("entry {} is not valid UTF-8", state_->entries[index].name);
    return bytes;
}

}  // namespace quill::platform::zip
