/*
 * Reads and writes the record of verified files as text: a header line, then one "SHA1 SIZE MTIME
 * PATH" line per file. load builds the in-memory map from the game directory's record file and
 * keeps that file's path so save can rewrite it later. trusts compares a file's current state
 * against an entry. put and forget update entries and set a changed flag, which save clears only
 * once its atomic write succeeds.
 */
#include "install/file_record.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace quill::install {

namespace {

// The first line of every record; save writes it first, and load ignores a file that does not
// start with it, as a whole.
constexpr std::string_view HEADER = "quill-verified 1\n";
// Four million files' worth; a larger record is not ours.
constexpr std::uint64_t MAX_RECORD = std::uint64_t{64} << 20;

// Parses all of `text` as one number: trailing characters such as "12x" and out-of-range values
// are rejected, which a bare from_chars would let through.
template <class Number>
bool parse_number(std::string_view text, Number& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

FileRecord FileRecord::load(const std::filesystem::path& game_dir) {
    FileRecord record;
    record.file_ = game_dir / FILE_NAME;
    auto text = platform::read_file(record.file_, MAX_RECORD);
    // A missing, oversized or foreign file gives an empty record that still knows file_, so a
    // later save can create the file.
    if (!text || !std::string_view(*text).starts_with(HEADER)) return record;
    std::string_view rest = std::string_view(*text).substr(HEADER.size());
    record.entries_.reserve(rest.size() / 100);  // a line is a little over 100 bytes
    // Lines "SHA1 SIZE MTIME PATH"; a malformed line is skipped (its file is hashed again).
    while (!rest.empty()) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a torn last line
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // a, b and c are the first three spaces; the path is everything after c, so a path may
        // itself contain spaces, while a line with fewer than three spaces is skipped.
        auto a = line.find(' ');
        auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        auto c = b == std::string_view::npos ? b : line.find(' ', b + 1);
        if (c == std::string_view::npos) continue;
        Entry entry;
        entry.sha1 = std::string(line.substr(0, a));
        // Only the digest's length is checked here. Example: a 40-character digest followed by " 5
        // 7 a/b" gives size 5, mtime 7 and path "a/b"; an empty path after c is rejected by the
        // last test.
        if (entry.sha1.size() != 40 || !parse_number(line.substr(a + 1, b - a - 1), entry.size) ||
            !parse_number(line.substr(b + 1, c - b - 1), entry.mtime_ns) || c + 1 >= line.size()) {
            continue;
        }
        // A later line for the same path replaces an earlier one.
        record.entries_.insert_or_assign(std::string(line.substr(c + 1)), std::move(entry));
    }
    return record;
}

bool FileRecord::trusts(const std::string& path, std::uint64_t size, std::int64_t mtime_ns,
                        std::string_view sha1) const {
    auto it = entries_.find(path);
    // An empty sha1 means the caller has no digest to compare, so size and modification time alone
    // decide.
    return it != entries_.end() && it->second.size == size && it->second.mtime_ns == mtime_ns &&
           (sha1.empty() || it->second.sha1 == sha1);
}

void FileRecord::put(const std::string& path, std::uint64_t size, std::int64_t mtime_ns, std::string_view sha1) {
    // A digest that is not 40 characters, or a path with a newline, could not be written back as
    // one line of the format, so it is dropped silently.
    if (sha1.size() != 40 || path.find('\n') != std::string::npos) return;
    auto& entry = entries_[path];
    // entries_[path] has just made an empty entry if the path was new; its empty digest never
    // equals a 40-character one, so a new path always marks the record changed.
    if (entry.size == size && entry.mtime_ns == mtime_ns && entry.sha1 == sha1) return;
    entry = Entry{size, mtime_ns, std::string(sha1)};
    changed_ = true;
}

void FileRecord::forget(const std::string& path) {
    if (entries_.erase(path) > 0) changed_ = true;
}

Status FileRecord::save() {
    // An unchanged record, or one with no file path, writes nothing and succeeds.
    if (!changed_ || file_.empty()) return {};
    std::string text(HEADER);
    text.reserve(HEADER.size() + entries_.size() * 120);
    for (const auto& [path, entry] : entries_) {
        fmt::format_to(std::back_inserter(text), "{} {} {} {}\n", entry.sha1, entry.size, entry.mtime_ns, path);
    }
    auto written = platform::write_file_atomic(file_, text);
    // On failure changed_ stays set, so a later save tries again.
    if (written) changed_ = false;
    return written;
}

}  // namespace quill::install
