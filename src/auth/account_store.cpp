/*
 * Keeps stored sign-in accounts in a JSON file and guards that file. parse_account_list and
 * account_list_json convert between the file text and an AccountList, refusing duplicate names.
 * load_accounts accepts only a regular, owner-only file of at most 4 MiB in valid UTF-8.
 * LockedAccounts::open prepares the directory, takes an exclusive flock on a sibling .lock file
 * and then loads the list. The lock is held until the object is destroyed, and save writes the
 * list back atomically, through symlinks, only after the new text parses back.
 */
#include "auth/account_store.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/json_budget.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace quill::auth {

namespace json = platform::json;
namespace fs = std::filesystem;

namespace {

// This one bound applies to the parser, the read loop and the text save will write, so anything
// saved can be loaded again.
constexpr std::size_t MAX_FILE_BYTES = 4 * 1024 * 1024;
// Lock attempts retry every 50 ms until this much time has passed.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);
// Bounds resolve_links so that a symlink loop ends; after 40 hops the last path reached is used.
constexpr int MAX_LINK_DEPTH = 40;

// Any kind other than Microsoft is written as "yggdrasil", and these two texts are the only kinds
// read_account accepts.
std::string_view kind_text(StoredKind kind) { return kind == StoredKind::Microsoft ? "microsoft" : "yggdrasil"; }

Result<StoredAccount> read_account(const json::Value& value, std::string path) {
    auto object = QUILL_TRY(json::Object::of(value, std::move(path)));
    StoredAccount out;
    auto text = [&](std::string_view key, std::string& field) -> Status {
        field = QUILL_TRY(object.string(key));
        return {};
    };
    QUILL_TRY(text("name", out.name));
    std::string uuid_text;
    QUILL_TRY(text("uuid", uuid_text));
    auto uuid = platform::Uuid::parse(uuid_text);
    if (!uuid) return fail("{}: not a UUID", object.key_path("uuid"));
    out.uuid = *uuid;
    std::string kind;
    QUILL_TRY(text("kind", kind));
    QUILL_TRY(text("access_token", out.access_token));
    // An absent expires_at leaves the field empty.
    out.expires_at = QUILL_TRY(object.optional_i64("expires_at"));
    // The kind decides which pair of fields is required: client_id and refresh_token, or
    // authserver and client_token. The other pair is never read.
    if (kind == "microsoft") {
        out.kind = StoredKind::Microsoft;
        QUILL_TRY(text("client_id", out.client_id));
        QUILL_TRY(text("refresh_token", out.refresh_token));
    } else if (kind == "yggdrasil") {
        out.kind = StoredKind::Yggdrasil;
        QUILL_TRY(text("authserver", out.authserver));
        QUILL_TRY(text("client_token", out.client_token));
    } else {
        return fail("{}: unknown kind (microsoft or yggdrasil)", object.key_path("kind"));
    }
    return out;
}

// The file a path names, through any symlinks, so that a linked file is replaced where it lives.
fs::path resolve_links(fs::path path) {
    std::error_code ec;
    // symlink_status looks at the link itself. A stat error sets ec, makes is_symlink false and
    // stops the walk.
    for (int depth = 0; depth < MAX_LINK_DEPTH && fs::is_symlink(fs::symlink_status(path, ec)); ++depth) {
        fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        // A relative target is taken against the link's own directory. For example,
        // /h/.quill/accounts.json pointing to ../data/a.json becomes /h/.quill/../data/a.json.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// The directory that holds the account file: created owner-only, and tightened to owner-only
// when it already exists with wider rights.
Status prepare_directory(const fs::path& dir) {
    // An empty parent means the file sits in the current directory, which is left alone.
    if (dir.empty()) return {};
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // Parents are created with default rights and their error is ignored. Only the last
        // directory is made with mode 0700, and EEXIST from another creator is accepted.
        fs::create_directories(dir.parent_path().empty() ? fs::path(".") : dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return wrap(Error(std::strerror(errno)), "create {}", dir.string());
        }
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return wrap(Error(std::strerror(errno)), "create {}", dir.string());
    // Only a directory this user owns is tightened; one owned by someone else stays as it is,
    // whatever its group or other bits.
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) {
        return wrap(Error(std::strerror(errno)), "chmod {}", dir.string());
    }
    return {};
}

}  // namespace

StoredAccount* AccountList::find(std::string_view name) {
    for (auto& account : accounts) {
        if (account.name == name) return &account;
    }
    return nullptr;
}

const StoredAccount* AccountList::find(std::string_view name) const {
    // The const overload reuses the mutable search and hands back a pointer into `accounts`.
    return const_cast<AccountList*>(this)->find(name);
}

// Replaces the whole record of the same-named account in place and returns true, or appends and
// returns false.
bool AccountList::put(StoredAccount account) {
    if (auto* existing = find(account.name)) {
        *existing = std::move(account);
        return true;
    }
    accounts.push_back(std::move(account));
    return false;
}

bool AccountList::remove(std::string_view name) {
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        if (it->name == name) {
            // put and parse_account_list keep names unique, so stopping at the first match removes
            // the only one.
            accounts.erase(it);
            return true;
        }
    }
    return false;
}

Account to_account(const StoredAccount& stored) {
    // Any kind that is not Microsoft becomes ThirdParty; refresh_token and expires_at are not
    // carried over.
    AuthKind kind = stored.kind == StoredKind::Microsoft ? AuthKind(Microsoft{stored.client_id})
                                                         : AuthKind(ThirdParty{stored.authserver, stored.client_token});
    return Account{stored.name, stored.uuid, stored.access_token, std::move(kind)};
}

Error no_such_account(std::string_view name) {
    // The name is printed as a compact JSON string, quoted and escaped.
    return Error(fmt::format("no stored account named {} (see quill accounts list)",
                             platform::json::compact(platform::json::Ordered(name))));
}

std::string utc_text(std::int64_t unix_seconds) {
    std::time_t when = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // The bare number is returned when gmtime_r cannot convert the seconds or strftime does not
    // fit the 32 bytes. For example, 0 gives "1970-01-01T00:00:00Z".
    if (::gmtime_r(&when, &parts) == nullptr) return std::to_string(unix_seconds);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return n == 0 ? std::to_string(unix_seconds) : std::string(text, n);
}

json::Ordered account_summary(const StoredAccount& stored) {
    json::Ordered out = json::Ordered::object();
    out["name"] = stored.name;
    out["uuid"] = stored.uuid.to_string();
    out["kind"] = kind_text(stored.kind);
    // service holds the auth server for a Yggdrasil account and null otherwise. Tokens are left
    // out of the summary.
    out["service"] = stored.kind == StoredKind::Yggdrasil ? json::Ordered(stored.authserver) : json::Ordered(nullptr);
    out["expires_at"] = stored.expires_at ? json::Ordered(utc_text(*stored.expires_at)) : json::Ordered(nullptr);
    return out;
}

Result<AccountList> parse_account_list(std::string_view text) {
    // The file holds tokens: a syntax error names the place, never the text found there.
    auto value = QUILL_TRY(json::parse(text, {.byte_bound = MAX_FILE_BYTES, .quote_text = false}));
    auto root = QUILL_TRY(json::Object::of(value));
    auto accounts = QUILL_TRY(root.array("accounts"));
    AccountList list;
    for (std::size_t i = 0; i < accounts->size(); ++i) {
        auto account = QUILL_TRY(read_account((*accounts)[i], root.element_path("accounts", i)));
        // A repeated name fails the whole file instead of shadowing the first, because find, put
        // and remove act on one record per name.
        if (list.find(account.name) != nullptr) {
            return fail("{}: a second account named {}", root.element_path("accounts", i),
                        json::compact(json::Ordered(account.name)));
        }
        list.accounts.push_back(std::move(account));
    }
    return list;
}

std::string account_list_json(const AccountList& list) {
    json::Ordered accounts = json::Ordered::array();
    for (const auto& account : list.accounts) {
        json::Ordered object = json::Ordered::object();
        object["name"] = account.name;
        object["uuid"] = account.uuid.to_string();
        object["kind"] = kind_text(account.kind);
        object["access_token"] = account.access_token;
        // expires_at stays a raw integer here, unlike the UTC text that account_summary gives.
        object["expires_at"] = account.expires_at ? json::Ordered(*account.expires_at) : json::Ordered(nullptr);
        if (account.kind == StoredKind::Microsoft) {
            object["client_id"] = account.client_id;
            object["refresh_token"] = account.refresh_token;
        } else {
            object["authserver"] = account.authserver;
            object["client_token"] = account.client_token;
        }
        accounts.push_back(std::move(object));
    }
    json::Ordered root = json::Ordered::object();
    root["accounts"] = std::move(accounts);
    return json::pretty(root);
}

fs::path accounts_path() {
    const char* home = std::getenv("HOME");
    // Without HOME, the file is looked for as .quill/accounts.json under the current directory.
    fs::path dir = home == nullptr ? fs::path(".quill") : fs::path(home) / ".quill";
    return dir / "accounts.json";
}

Result<AccountList> load_accounts(const fs::path& path) {
    // Non-blocking, so that a FIFO in its place is refused below instead of hanging the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is read as an empty list.
        if (errno == ENOENT) return AccountList{};
        return wrap(Error(std::strerror(errno)), "read {}", path.string());
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int err = errno;
        ::close(fd);
        return wrap(Error(std::strerror(err)), "read {}", path.string());
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("{} is not a regular file", path.string());
    }
    // Tokens in a file others can read are as good as published; refuse rather than use them.
    if ((info.st_mode & 077) != 0) {
        ::close(fd);
        return fail("{} can be read or changed by other users (mode {:04o}); it holds sign-in tokens: run chmod 600 {}",
                    path.string(), info.st_mode & 07777, path.string());
    }
    // The size is checked twice: here from fstat, and again while reading, in case the file grows
    // between the two.
    if (static_cast<std::uint64_t>(info.st_size) > MAX_FILE_BYTES) {
        ::close(fd);
        return fail("{} is larger than {} bytes", path.string(), MAX_FILE_BYTES);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried; any other error closes the descriptor and fails.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return wrap(Error(std::strerror(err)), "read {}", path.string());
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > MAX_FILE_BYTES) {
            ::close(fd);
            return fail("{} is larger than {} bytes", path.string(), MAX_FILE_BYTES);
        }
    }
    ::close(fd);
    // UTF-8 is checked before parsing, and a parse error is wrapped to say the file was left
    // untouched.
    if (!platform::is_valid_utf8(text)) return wrap(Error("invalid UTF-8"), "read {}", path.string());
    auto list = parse_account_list(text);
    if (!list) {
        return wrap(list.error(), "{} is not a valid account file (it is left as it is: fix or move it)",
                    path.string());
    }
    return list;
}

Result<LockedAccounts> LockedAccounts::open(const fs::path& path) {
    // The lock file sits beside the resolved target, so every path that reaches the same file
    // through links shares one lock.
    QUILL_TRY(prepare_directory(path.parent_path()));
    const fs::path target = resolve_links(path);
    fs::path lock_path = target;
    lock_path += ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return wrap(Error(std::strerror(errno)), "open {}", lock_path.string());
    const auto give_up = std::chrono::steady_clock::now() + LOCK_WAIT;
    // LOCK_NB plus polling gives a bounded wait. EWOULDBLOCK sleeps 50 ms and retries until
    // LOCK_WAIT has passed, EINTR retries at once, and any other error gives up.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
            ::close(fd);
            if (err == EWOULDBLOCK) return fail("{} is in use by another quill run", path.string());
            return wrap(Error(std::strerror(err)), "lock {}", lock_path.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The list is loaded only while the lock is held, so no other run holding the same lock can
    // change the file between this read and save.
    auto list = load_accounts(path);
    if (!list) {
        ::close(fd);
        // Closing the descriptor on a load failure releases the lock before returning.
        return fail(std::move(list.error()));
    }
    return LockedAccounts(path, fd, std::move(*list));
}

LockedAccounts::LockedAccounts(LockedAccounts&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(other.lock_fd_), list_(std::move(other.list_)) {
    // -1 marks the moved-from object so its destructor does not close the descriptor and drop the
    // lock this one now holds.
    other.lock_fd_ = -1;
}

LockedAccounts::~LockedAccounts() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

Status LockedAccounts::save() const {
    // Links are resolved again at save time, so the atomic replace writes the linked file instead
    // of swapping the link for a plain file.
    const fs::path target = resolve_links(path_);
    // A file load_accounts() would refuse is never written: the old one stays as it was.
    const std::string text = account_list_json(list_);
    if (text.size() > MAX_FILE_BYTES) {
        return wrap(Error(ErrorKind::TooLarge, fmt::format("the new account list is {} bytes, more than {} bytes",
                                                           text.size(), MAX_FILE_BYTES)),
                    "write {}", path_.string());
    }
    // Reparsing the new text catches anything parse_account_list would refuse, before the old file
    // is touched.
    if (auto back = parse_account_list(text); !back) {
        return wrap(Error(back.error().kind(), "the new account list could not be read back", back.error()), "write {}",
                    path_.string());
    }
    // Mode 0600 makes the new file pass the owner-only check in load_accounts.
    if (auto written = platform::write_file_atomic(target, text, 0600); !written) {
        return wrap(written.error(), "write {}", path_.string());
    }
    return {};
}

}  // namespace quill::auth
