/*
 * Reads, writes and locks the saved server list, and turns ping outcomes into text lines and JSON.
 * Loading goes load_list_file → parse_server_list → read_entry for each element. Saving goes
 * server_list_json, then a size check and a read-back through the same parser, and only then the
 * atomic write. ListLock is meant to be held around a whole read-change-save run. ping_all feeds
 * ping_targets, whose outcomes ping_line and ping_json format with the help of description_text
 * and strip_formatting.
 */
#include "server/server_list.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/fs.hpp"
#include "platform/json_budget.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace quill::server {

namespace json = platform::json;

namespace {

// name and address are required. A missing port leaves the struct's DEFAULT_PORT and a missing srv
// reads as false. The first failing key ends the read with an error that names the path.
Result<ServerEntry> read_entry(const json::Value& value, std::string path) {
    auto object = QUILL_TRY(json::Object::of(value, std::move(path)));
    ServerEntry entry;
    entry.name = QUILL_TRY(object.string("name"));
    entry.address = QUILL_TRY(object.string("address"));
    auto port = QUILL_TRY(object.optional_i64("port"));
    if (port) {
        // The check comes before the narrowing cast: without it 65536 would be stored as port 0.
        if (*port < 0 || *port > 65535) return fail("{}: integer {} out of range", object.key_path("port"), *port);
        entry.port = static_cast<std::uint16_t>(*port);
    }
    auto srv = QUILL_TRY(object.optional_boolean("srv"));
    entry.srv = srv.value_or(false);
    entry.version = QUILL_TRY(object.optional_string("version"));
    entry.notes = QUILL_TRY(object.optional_string("notes"));
    return entry;
}

// An absent value becomes JSON null, so the key is still written and every entry has the same
// keys.
json::Ordered optional_text(const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

// Recursive: a string is appended whole, an array contributes each element in order, and an object
// contributes its "text" and then each "extra" element. Numbers, booleans and null add nothing.
// Example: {"text":"A","extra":["B",{"text":"C"}]} gives "ABC".
void append_description(const json::Value& value, std::string& out) {
    if (value.is_string()) {
        out += value.get_ref<const std::string&>();
    } else if (value.is_array()) {
        for (const auto& element : value) append_description(element, out);
    } else if (value.is_object()) {
        if (auto text = value.find("text"); text != value.end() && text->is_string()) {
            out += text->get_ref<const std::string&>();
        }
        if (auto extra = value.find("extra"); extra != value.end() && extra->is_array()) {
            for (const auto& element : *extra) append_description(element, out);
        }
    }
}

}  // namespace

std::filesystem::path data_dir() {
    const char* home = std::getenv("HOME");
    // Without HOME the path is relative, so it depends on the working directory.
    if (home == nullptr) return ".quill";
    return std::filesystem::path(home) / ".quill";
}

std::filesystem::path list_path() { return data_dir() / "servers.json"; }

Result<ServerList> parse_server_list(std::string_view text) {
    auto value = QUILL_TRY(json::parse(text, {.byte_bound = MAX_LIST_SIZE}));
    auto root = QUILL_TRY(json::Object::of(value));
    auto servers = QUILL_TRY(root.optional_array("servers"));
    ServerList list;
    // A root object without "servers" is an empty list, not an error.
    if (servers == nullptr) return list;
    // One bad entry fails the whole parse; no partial list is returned, and the error's path names
    // the failing index.
    for (std::size_t i = 0; i < servers->size(); ++i) {
        auto entry = QUILL_TRY(read_entry((*servers)[i], root.element_path("servers", i)));
        list.servers.push_back(std::move(entry));
    }
    return list;
}

std::string server_list_json(const ServerList& list) {
    json::Ordered servers = json::Ordered::array();
    for (const auto& entry : list.servers) {
        json::Ordered object = json::Ordered::object();
        object["name"] = entry.name;
        object["address"] = entry.address;
        // The port is written even when it equals the default, so the file always states it.
        object["port"] = entry.port;
        object["version"] = optional_text(entry.version);
        object["notes"] = optional_text(entry.notes);
        // Only entries looked up through SRV carry the key, so older lists are written as before.
        if (entry.srv) object["srv"] = true;
        servers.push_back(std::move(object));
    }
    json::Ordered root = json::Ordered::object();
    root["servers"] = std::move(servers);
    return json::pretty(root);
}

Result<ServerListFile> load_list_file(const std::filesystem::path& path) {
    // Returned unchanged when the path does not exist. A status error also sets ec and makes
    // exists false, so such a file reads as missing too.
    ServerListFile file{path, {}, std::nullopt};
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(path, ec))) return file;
    auto text = platform::read_file(path, MAX_LIST_SIZE);
    if (!text) return wrap(text.error(), "read {}", path.string());
    // UTF-8 is checked before parsing, and a failure here is a read error rather than a parse
    // error.
    if (!platform::is_valid_utf8(*text)) return wrap(Error("invalid UTF-8"), "read {}", path.string());
    auto list = parse_server_list(*text);
    // Too many values is the size bound by another measure: refused like a file too long.
    if (!list && list.error().is(ErrorKind::TooLarge)) return wrap(list.error(), "read {}", path.string());
    // Any other parse failure gives an empty list with parse_error set, so callers can see the
    // file was not understood and refuse to overwrite it.
    if (list)
        file.list = std::move(*list);
    else
        file.parse_error = list.error();
    return file;
}

// parse_error is dropped here: a file that does not parse loads as an empty list, while read
// errors still fail.
Result<ServerList> ServerList::load() {
    auto file = QUILL_TRY(load_list_file(list_path()));
    return std::move(file.list);
}

// The order matters. The size check and the read-back both come before anything touches the disk,
// so a refused list leaves the old file as it was. Errors name the link path, not the resolved
// target.
Status ServerList::save() const {
    std::error_code ec;
    std::filesystem::create_directories(data_dir(), ec);
    if (ec) return fail(ec.message());
    const auto path = list_path();
    // Lists kept in a repository of dotfiles are often links: replace the file the link leads
    // to, so that the link (and the list behind it) is what changes.
    auto target = path;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        // weakly_canonical resolves the link even when its target does not exist yet, so a
        // dangling link gets its file created.
        target = std::filesystem::weakly_canonical(path, ec);
        if (ec) return wrap(Error(ec.message()), "write {}", path.string());
    }
    // A list quill could not read back is never written: the file stays as it was.
    const std::string text = server_list_json(*this);
    // Checked before the read-back so that an oversized list fails as TooLarge with the byte
    // counts rather than as a parser error.
    if (text.size() > MAX_LIST_SIZE) {
        return wrap(Error(ErrorKind::TooLarge, fmt::format("the new list is {} bytes, more than {}", text.size(),
                                                           platform::size_text(MAX_LIST_SIZE))),
                    "write {}", path.string());
    }
    // The read-back failure keeps its kind, so a TooLarge from the parser stays TooLarge.
    if (auto back = parse_server_list(text); !back) {
        return wrap(Error(back.error().kind(), "the new list could not be read back", back.error()), "write {}",
                    path.string());
    }
    if (auto written = platform::write_file_atomic(target, text); !written) {
        return wrap(written.error(), "write {}", path.string());
    }
    return {};
}

// Blocks until the exclusive flock is granted. O_CREAT without O_TRUNC creates the lock file once
// and never empties it, and O_CLOEXEC keeps the descriptor from passing to child processes.
Result<ListLock> ListLock::acquire() {
    std::error_code ec;
    std::filesystem::create_directories(data_dir(), ec);
    if (ec) return fail(ec.message());
    auto path = list_path();
    path += ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return wrap(Error(std::strerror(errno)), "lock {}", path.string());
    while (::flock(fd, LOCK_EX) != 0) {
        // An interrupted wait is retried. Any other failure closes the descriptor before
        // returning, so no open descriptor is left behind.
        if (errno == EINTR) continue;
        // The cause is captured before close, which may change errno.
        Error cause(std::strerror(errno));
        ::close(fd);
        return wrap(std::move(cause), "lock {}", path.string());
    }
    return ListLock(fd);
}

ListLock::~ListLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

// The first entry for an address and port wins: a later duplicate is dropped even if its name or
// srv differ. The scan is linear in the list size.
void ServerList::add(ServerEntry entry) {
    for (const auto& existing : servers) {
        if (existing.address == entry.address && existing.port == entry.port) return;
    }
    servers.push_back(std::move(entry));
}

// The entry is moved out before the erase. Every later entry moves down one index, so indexes
// taken before a removal are stale afterwards.
std::optional<ServerEntry> ServerList::remove(std::size_t index) {
    if (index >= servers.size()) return std::nullopt;
    ServerEntry removed = std::move(servers[index]);
    servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(index));
    return removed;
}

// A failure of ping_many as a whole fails the call. Each target's own failure stays in its
// outcome's result, and index is the target's position in the span.
Result<std::vector<PingOutcome>> ping_targets(std::span<const protocol::PingTarget> targets,
                                              const protocol::PingOptions& options) {
    auto reports = QUILL_TRY(protocol::ping_many(targets, options));
    std::vector<PingOutcome> outcomes;
    outcomes.reserve(reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        auto& report = reports[i];
        outcomes.push_back({i, std::move(report.result), std::move(report.host), report.port, std::move(report.srv)});
    }
    return outcomes;
}

Result<std::vector<PingOutcome>> ServerList::ping_all(const protocol::PingOptions& options) const {
    std::vector<protocol::PingTarget> targets;
    targets.reserve(servers.size());
    // Targets keep list order, so an outcome's index is the entry's list index, the same one
    // remove takes.
    for (const auto& entry : servers) targets.push_back({entry.address, entry.port, entry.srv});
    return ping_targets(targets, options);
}

std::string description_text(const json::Value& description) {
    std::string out;
    append_description(description, out);
    return out;
}

// Example: "§aHi" gives "Hi". A trailing sign with nothing after it is dropped on its own.
std::string strip_formatting(std::string_view text) {
    constexpr std::string_view section = "\xC2\xA7";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with(section)) {
            // The sign and the code after it, which may be any character.
            i += section.size();
            if (i < text.size()) {
                ++i;
                while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
            }
            continue;
        }
        out += text[i++];
    }
    return out;
}

// Failures show only the top error message, not its chain. A missing version prints empty, missing
// players fall back to a default-built Players, and the description keeps its § codes.
std::string ping_line(std::string_view name, const PingOutcome& outcome) {
    if (!outcome.result)
        return fmt::format("[{}] {} | error: {}", outcome.index, name, outcome.result.error().message());
    const auto& status = outcome.result->status;
    const auto players = status.players.value_or(protocol::Players{});
    return fmt::format("[{}] {} | {}ms | {} | {}/{} | {}", outcome.index, name, outcome.result->latency_ms,
                       status.version ? status.version->name : std::string(), players.online, players.max,
                       description_text(status.description));
}

// Every key is present and is null when unknown. error is null on success, favicon only says
// whether one was sent, and the description is stripped of § codes.
json::Ordered ping_json(std::optional<std::string_view> name, std::string_view address, const PingOutcome& outcome) {
    json::Ordered o = json::Ordered::object();
    if (name) o["name"] = *name;
    o["address"] = address;
    o["host"] = outcome.host;
    o["port"] = outcome.port;
    o["srv"] = outcome.srv ? json::Ordered(*outcome.srv) : json::Ordered(nullptr);
    const protocol::StatusResult* result = outcome.result ? &*outcome.result : nullptr;
    const protocol::ServerStatus* status = result ? &result->status : nullptr;
    o["latency_ms"] = result ? json::Ordered(result->latency_ms) : json::Ordered(nullptr);
    o["version"] = status && status->version ? json::Ordered(status->version->name) : json::Ordered(nullptr);
    o["protocol"] = status && status->version ? json::Ordered(status->version->protocol) : json::Ordered(nullptr);
    o["players_online"] = status && status->players ? json::Ordered(status->players->online) : json::Ordered(nullptr);
    o["players_max"] = status && status->players ? json::Ordered(status->players->max) : json::Ordered(nullptr);
    o["description"] =
        status ? json::Ordered(strip_formatting(description_text(status->description))) : json::Ordered(nullptr);
    o["favicon"] = status ? json::Ordered(status->favicon.has_value()) : json::Ordered(nullptr);
    // The whole chain: a script needs the cause ("Connection refused") as much as the context.
    o["error"] = outcome.result ? json::Ordered(nullptr) : json::Ordered(outcome.result.error().chain());
    return o;
}

}  // namespace quill::server
