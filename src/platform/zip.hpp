#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace quill::platform::zip {

// What one archive may inflate, checked against each entry's declared size before it is
// opened and counted again while it inflates: a bomb fails at its first entry over a limit,
// having cost no more than that limit.
struct Budget {
    std::uint64_t entry = 4 * MiB;    // one entry
    std::uint64_t total = 256 * MiB;  // all entries read from the archive together
};

// Past RATIO_FREE_BYTES, an entry may inflate to at most MAX_RATIO times its compressed size.
// Real content (text, images) stays far below; only a crafted stream goes beyond.
inline constexpr std::uint64_t MAX_RATIO = 200;
inline constexpr std::uint64_t RATIO_FREE_BYTES = 1 * MiB;

// Entry names as text: UTF-8 when valid, otherwise code page 437 (the ZIP default).
std::string decode_name(std::string_view raw);

// A directory entry's raw name ends with "/" or "\".
bool is_directory_name(std::string_view raw);

// One directory entry. The views point into the archive's copy of its directory: they stay
// valid while the Archive lives (moves included).
struct Entry {
    std::string_view name;  // decode_name of the raw bytes
    std::string_view raw;   // the name's bytes as stored
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;

    std::string_view raw_name() const { return raw; }
    bool is_directory() const { return is_directory_name(raw); }
};

enum class OpenStage { file, archive };

// Opening fails either at the file (the operating system's message) or at its ZIP structure.
struct OpenError {
    OpenStage stage;
    Error error;
};

class Archive {
public:
    static std::expected<Archive, OpenError> open(const std::filesystem::path& path, Budget budget = {});

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    // Number of entries the archive's directory declares.
    std::size_t size() const;

    // Fails when the entry's directory header (or one before it) cannot be read.
    Result<Entry> entry(std::size_t index) const;

    // The whole entry, with its CRC-32 and size checked against the directory, within the budget.
    Result<std::string> read(std::size_t index);
    // As `read`, and the content must be valid UTF-8.
    Result<std::string> read_text(std::size_t index);

    // As `read`, but the content goes to `sink` piece by piece as it inflates (never whole in
    // memory). A sink error ends the read and is returned unchanged. The CRC-32 and size checks
    // come after the last piece, so a consumer keeps nothing until this returns success.
    using Sink = std::function<Status(std::string_view)>;
    Status stream(std::size_t index, const Sink& sink);

    // Bytes inflated so far by this archive's reads.
    std::uint64_t inflated() const;

    struct State;

private:
    explicit Archive(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quill::platform::zip
