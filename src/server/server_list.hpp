#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "protocol/pinger.hpp"
#include "protocol/status.hpp"

namespace quill::server {

inline constexpr std::uint16_t DEFAULT_PORT = 25565;

// A list file larger than this is refused (a real list of a thousand servers is ~150 KiB).
inline constexpr std::uint64_t MAX_LIST_SIZE = std::uint64_t{4} << 20;

// One saved server. Two entries are the same server when `address` (byte for byte) and
// `port` are equal; `name` plays no part.
struct ServerEntry {
    std::string name;
    std::string address;
    std::uint16_t port = DEFAULT_PORT;
    std::optional<std::string> version;  // carried along, never set by a command
    std::optional<std::string> notes;    // likewise
    // The address was typed without a port: look up its _minecraft._tcp SRV record first, as the
    // game's client does. Written as "srv": true; lists without the key ping the port directly.
    bool srv = false;

    friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

// The outcome of pinging the entry (or address) at `index`.
struct PingOutcome {
    std::size_t index = 0;
    Result<protocol::StatusResult> result;
    // Where the ping went: the host and port connected to, and the SRV record that named them.
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> srv;
};

// Pings all `targets` at once; outcomes in target order.
Result<std::vector<PingOutcome>> ping_targets(std::span<const protocol::PingTarget> targets,
                                              const protocol::PingOptions& options);

// servers.json: the saved servers in insertion order, addressed by 0-based index.
struct ServerList {
    std::vector<ServerEntry> servers;

    // A missing file, and one that does not parse, read as an empty list.
    static Result<ServerList> load();
    // Creates the data directory, then replaces servers.json atomically. When servers.json is a
    // symbolic link, the file it leads to is replaced and the link kept. A list whose file form
    // would be larger than MAX_LIST_SIZE is refused (TooLarge) and the file left as it was.
    Status save() const;

    // Appends `entry` unless an entry with the same address and port is already present.
    void add(ServerEntry entry);
    // The removed entry, or nothing when `index` is out of range.
    std::optional<ServerEntry> remove(std::size_t index);
    // Pings every entry at once; outcomes in list order.
    Result<std::vector<PingOutcome>> ping_all(const protocol::PingOptions& options = {}) const;
};

// What servers.json held: the list, and why it was taken as empty when the file exists but
// is not a valid list (commands that would overwrite it refuse in that case).
struct ServerListFile {
    std::filesystem::path path;
    ServerList list;
    std::optional<Error> parse_error;
};

// HOME/.quill, or the relative .quill when HOME is not set.
std::filesystem::path data_dir();
std::filesystem::path list_path();

// Loads `path`: missing (or not stat-able) -> empty; unreadable, not UTF-8, larger than
// MAX_LIST_SIZE or holding more values than that bound allows -> "read {}"; unparseable -> empty
// with `parse_error` set.
Result<ServerListFile> load_list_file(const std::filesystem::path& path);

// An exclusive lock on the server list, held from before the list is read until after it was
// replaced, so that concurrent `servers add`/`remove` runs take turns instead of losing each
// other's entries. It is an flock on servers.json.lock beside the list (created with the data
// directory; never removed, so every run locks the same file), released when this is dropped.
class ListLock {
public:
    static Result<ListLock> acquire();
    ListLock(ListLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ListLock& operator=(ListLock&&) = delete;
    ~ListLock();

private:
    explicit ListLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Strict read of servers.json text; the error is the JSON reader's detail.
Result<ServerList> parse_server_list(std::string_view text);
// The file form: pretty JSON, every entry with all five keys, no trailing line break.
std::string server_list_json(const ServerList& list);

// Flattens a status description (string, text component, array) to plain text.
std::string description_text(const platform::json::Value& description);

// The description text without its § formatting codes.
std::string strip_formatting(std::string_view text);

// "[i] name | 12ms | version | online/max | description", or "[i] name | error: message".
std::string ping_line(std::string_view name, const PingOutcome& outcome);
inline std::string ping_line(const ServerEntry& entry, const PingOutcome& outcome) {
    return ping_line(entry.name, outcome);
}

// One element of the --json ping report; `name` is given for saved entries.
platform::json::Ordered ping_json(std::optional<std::string_view> name, std::string_view address,
                                  const PingOutcome& outcome);

}  // namespace quill::server
