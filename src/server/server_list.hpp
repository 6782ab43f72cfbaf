#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "protocol/status.hpp"

namespace quill::server {

inline constexpr std::uint16_t DEFAULT_PORT = 25565;

// One saved server. Two entries are the same server when `address` (byte for byte) and
// `port` are equal; `name` plays no part.
struct ServerEntry {
    std::string name;
    std::string address;
    std::uint16_t port = DEFAULT_PORT;
    std::optional<std::string> version;  // carried along, never set by a command
    std::optional<std::string> notes;    // likewise

    friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

// The outcome of pinging the entry at `index`.
struct PingOutcome {
    std::size_t index = 0;
    Result<protocol::StatusResult> result;
};

// servers.json: the saved servers in insertion order, addressed by 0-based index.
struct ServerList {
    std::vector<ServerEntry> servers;

    // A missing file, and one that does not parse, read as an empty list.
    static Result<ServerList> load();
    // Creates the data directory, then replaces servers.json atomically.
    Status save() const;

    // Appends `entry` unless an entry with the same address and port is already present.
    void add(ServerEntry entry);
    // The removed entry, or nothing when `index` is out of range.
    std::optional<ServerEntry> remove(std::size_t index);
    // Pings every entry in list order, one after another.
    std::vector<PingOutcome> ping_all() const;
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

// Loads `path`: missing (or not stat-able) -> empty; unreadable or not UTF-8 -> "read {}";
// unparseable -> empty with `parse_error` set.
Result<ServerListFile> load_list_file(const std::filesystem::path& path);

// Strict read of servers.json text; the error is the JSON reader's detail.
Result<ServerList> parse_server_list(std::string_view text);
// The file form: pretty JSON, every entry with all five keys, no trailing line break.
std::string server_list_json(const ServerList& list);

// Flattens a status description (string, text component, array) to plain text.
std::string description_text(const platform::json::Value& description);

// "[i] name | 12ms | version | online/max | description", or "[i] name | error: message".
std::string ping_line(const ServerEntry& entry, const PingOutcome& outcome);

}  // namespace quill::server
