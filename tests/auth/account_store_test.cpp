/*
 * Tests the account store. LockedAccounts::open reads and locks the file, list() is changed in
 * memory with put and remove, and save writes it back. load_accounts and parse_account_list only
 * read. The lock lasts as long as the LockedAccounts object, so each test scopes or resets it
 * before opening the file again. The cases cover file and directory modes, refusal of files others
 * can reach or that do not parse, error text that quotes no token, the 4 MiB bound, symlinked
 * files and summaries without secrets.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "auth/account_store.hpp"
#include "support/temp_dir.hpp"

namespace quill::auth {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

// An account with every Microsoft field set, including the two tokens whose text later tests
// search for.
StoredAccount microsoft_account(std::string name) {
    StoredAccount a;
    a.name = std::move(name);
    a.uuid = *platform::Uuid::parse("0123456789abcdef0123456789abcdef");
    a.kind = StoredKind::Microsoft;
    a.access_token = "game-secret";
    a.expires_at = 1'700'000'000;
    a.client_id = "app";
    a.refresh_token = "refresh-secret";
    return a;
}

// A Yggdrasil account whose authserver keeps trailing slashes, which the summary test expects
// verbatim.
StoredAccount yggdrasil_account(std::string name) {
    StoredAccount a;
    a.name = std::move(name);
    a.uuid = *platform::Uuid::parse("fedcba98-7654-3210-fedc-ba9876543210");
    a.kind = StoredKind::Yggdrasil;
    a.access_token = "ygg-secret";
    a.authserver = "https://auth.example.test/api//";
    a.client_token = "ct";
    return a;
}

// Keeps the setuid, setgid and sticky bits as well, so 0700 and 0600 compare exactly.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(AccountStore, SavesOwnerOnlyInOwnerOnlyDirectoryAndReadsBack) {
    TempDir home;
    const fs::path dir = home / ".quill";
    const fs::path file = dir / "accounts.json";
    {
        // Opening a file in a directory that does not yet exist succeeds with an empty list.
        auto locked = LockedAccounts::open(file);
        ASSERT_TRUE(locked) << format_error_report(locked.error());
        EXPECT_TRUE(locked->list().accounts.empty());
        locked->list().put(microsoft_account("Alex"));
        locked->list().put(yggdrasil_account("Steve"));
        // save creates the directory with mode 0700 and the file with mode 0600.
        ASSERT_TRUE(locked->save());
    }
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    // A second write (a replacement) keeps the mode, and an existing wide directory is tightened.
    ::chmod(dir.c_str(), 0755);
    {
        auto locked = LockedAccounts::open(file);
        ASSERT_TRUE(locked) << format_error_report(locked.error());
        // put reports true here although an account of that name is already stored.
        EXPECT_TRUE(locked->list().put(microsoft_account("Alex")));
        EXPECT_TRUE(locked->list().remove("Steve"));
        // A second remove of the same name reports false.
        EXPECT_FALSE(locked->list().remove("Steve"));
        ASSERT_TRUE(locked->save());
    }
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    auto loaded = load_accounts(file);
    ASSERT_TRUE(loaded) << format_error_report(loaded.error());
    ASSERT_EQ(loaded->accounts.size(), 1u);
    // The account reads back equal to a freshly built one, so every field survives saving and
    // loading.
    EXPECT_EQ(loaded->accounts[0], microsoft_account("Alex"));
}

TEST(AccountStore, RoundTripsBothKinds) {
    AccountList list;
    list.put(microsoft_account("Alex"));
    list.put(yggdrasil_account("Steve"));
    auto back = parse_account_list(account_list_json(list));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->accounts, list.accounts);
}

TEST(AccountStore, RefusesFilesOthersCanReadAndNamesTheFix) {
    TempDir home;
    const fs::path file = home.write(".quill/accounts.json", R"({"accounts":[]})");
    // 0644 and 0640 let others or the group read, and 0602 lets others write; each is refused.
    for (unsigned mode : {0644u, 0640u, 0602u}) {
        SCOPED_TRACE(mode);
        ::chmod(file.c_str(), mode);
        auto loaded = load_accounts(file);
        ASSERT_FALSE(loaded);
        // The message names the path, the mode as four octal digits and the chmod command to run.
        EXPECT_EQ(loaded.error().message(),
                  fmt::format("{} can be read or changed by other users (mode {:04o}); it holds sign-in tokens: "
                              "run chmod 600 {}",
                              file.string(), mode, file.string()));
        // Opening for change refuses the same file.
        EXPECT_FALSE(LockedAccounts::open(file));
    }
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(load_accounts(file));
}

TEST(AccountStore, FileThatDoesNotParseIsNeverReplaced) {
    // Cut-off JSON, an account missing fields, the wrong top-level key, a UUID that does not
    // parse, and an unknown kind.
    const char* broken[] = {
        "{\"accounts\":[",
        R"({"accounts":[{"name":"A"}]})",
        R"({"servers":[]})",
        R"({"accounts":[{"name":"A","uuid":"x","kind":"microsoft","access_token":"t","client_id":"c","refresh_token":"r"}]})",
        R"({"accounts":[{"name":"A","uuid":"0123456789abcdef0123456789abcdef","kind":"other","access_token":"t"}]})",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        TempDir home;
        const fs::path file = home.write(".quill/accounts.json", text);
        ::chmod(file.c_str(), 0600);
        auto locked = LockedAccounts::open(file);
        ASSERT_FALSE(locked);
        // The message names the file and says it is left alone; the check below confirms its text
        // is unchanged.
        EXPECT_EQ(locked.error().message(),
                  file.string() + " is not a valid account file (it is left as it is: fix or move it)");
        EXPECT_EQ(read_text(file), text);
    }
}

// The file holds tokens: however its text breaks inside one, the error names the place and
// never the token.
TEST(AccountStore, ParseErrorsQuoteNoToken) {
    const std::string head = R"({"accounts":[{"name":"A","uuid":"0123456789abcdef0123456789abcdef",)"
                             "\n"
                             R"("kind":"microsoft","access_token":")";
    struct Case {
        const char* name;
        std::string text;
        std::string detail;
    };
    // Columns follow from that quote at 35: the 12 characters of SECRET-ACCES end at 47, so input
    // ends at 48; the control byte after SECRET sits at 42; the x after the backslash at 43.
    const Case cases[] = {
        {"cut off inside a token", head + "SECRET-ACCES",
         "parse error at line 2, column 48: syntax error while parsing value - invalid string: missing closing quote"},
        {"control character in a token", head + "SECRET\x01-ACCESS\"}]}",
         "parse error at line 2, column 42: syntax error while parsing value - invalid string: control character "
         "U+0001 (SOH) must be escaped to \\u0001"},
        {"bad escape in a token", head + "SECRET\\x-ACCESS\"}]}",
         "parse error at line 2, column 43: syntax error while parsing value - invalid string: forbidden character "
         "after backslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path file = home.write(".quill/accounts.json", c.text);
        ::chmod(file.c_str(), 0600);
        auto loaded = load_accounts(file);
        ASSERT_FALSE(loaded);
        const std::string report = format_error_report(loaded.error());
        // Neither the report nor the cause may contain any part of the token.
        EXPECT_EQ(report.find("SECRET"), std::string::npos) << report;
        ASSERT_NE(loaded.error().cause(), nullptr);
        EXPECT_EQ(loaded.error().cause()->message(), c.detail);
    }
}

// A change that would take the file past the bound its reader enforces is refused, and the
// file stays as it was: quill never writes an account file it would then refuse to read.
TEST(AccountStore, ChangesPastTheBoundAreRefusedAndTheFileKept) {
    constexpr std::size_t bound = std::size_t{4} << 20;
    TempDir home;
    const fs::path file = home / ".quill" / "accounts.json";
    AccountList list;
    // Adds accounts with 100000-byte tokens until the next one would push the JSON past 4 MiB;
    // each adds over 100000 bytes, so at most 41 fit.
    for (int i = 0;; ++i) {
        StoredAccount account = microsoft_account("A" + std::to_string(i));
        account.access_token = std::string(100'000, 't');
        AccountList grown = list;
        grown.put(account);
        if (account_list_json(grown).size() > bound) break;
        list = std::move(grown);
    }
    {
        auto locked = LockedAccounts::open(file);
        ASSERT_TRUE(locked) << format_error_report(locked.error());
        locked->list() = list;
        // The largest list within the bound saves, and below it opens again, so the reader accepts
        // whatever the writer allows.
        ASSERT_TRUE(locked->save());
    }
    const std::string kept = read_text(file);
    EXPECT_LE(kept.size(), bound);

    auto locked = LockedAccounts::open(file);
    ASSERT_TRUE(locked) << format_error_report(locked.error());
    EXPECT_EQ(locked->list().accounts, list.accounts);
    StoredAccount extra = microsoft_account("Extra");
    extra.access_token = std::string(100'000, 't');
    locked->list().put(extra);
    const std::size_t grown = account_list_json(locked->list()).size();
    // The extra account takes the text past the bound, so save fails and the file keeps its
    // earlier text.
    auto saved = locked->save();
    ASSERT_FALSE(saved);
    // The size message sits under "write" and the path, and the error carries ErrorKind::TooLarge;
    // 4194304 is the 4 MiB bound.
    EXPECT_EQ(format_error_report(saved.error()), "write " + file.string() +
                                                      "\n\nCaused by:\n    the new account list is " +
                                                      std::to_string(grown) + " bytes, more than 4194304 bytes");
    EXPECT_TRUE(saved.error().is(ErrorKind::TooLarge));
    EXPECT_EQ(read_text(file), kept);
}

TEST(AccountStore, DuplicateNamesInTheFileAreRefused) {
    AccountList list;
    // Assigned directly rather than through put, so that two accounts share a name.
    list.accounts = {microsoft_account("Alex"), yggdrasil_account("Alex")};
    auto back = parse_account_list(account_list_json(list));
    ASSERT_FALSE(back);
    // The error gives the index of the second account with that name.
    EXPECT_EQ(back.error().message(), "accounts[1]: a second account named \"Alex\"");
}

TEST(AccountStore, SymlinkedFileIsReplacedWhereItLives) {
    TempDir home;
    const fs::path real = home / "elsewhere" / "accounts.json";
    fs::create_directories(real.parent_path());
    fs::create_directories(home / ".quill");
    const fs::path link = home / ".quill" / "accounts.json";
    fs::create_symlink(real, link);
    auto locked = LockedAccounts::open(link);
    ASSERT_TRUE(locked) << format_error_report(locked.error());
    locked->list().put(microsoft_account("Alex"));
    ASSERT_TRUE(locked->save());
    // save replaces the file the link points to, not the link, and gives that file mode 0600.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(mode_of(real), 0600u);
    EXPECT_NE(read_text(real).find("\"Alex\""), std::string::npos);
}

TEST(AccountStore, SecondWriterWaitsAndSeesTheFirstWritersChange) {
    TempDir home;
    const fs::path file = home / ".quill" / "accounts.json";
    // optional lets the test release the first lock at a chosen moment with reset.
    std::optional<LockedAccounts> first;
    {
        auto opened = LockedAccounts::open(file);
        ASSERT_TRUE(opened);
        first.emplace(std::move(*opened));
    }
    std::optional<std::size_t> seen;
    // The second open has to wait for the first lock; the 200 ms pause lets it start waiting
    // before the first holder changes and saves the list.
    std::thread second([&] {
        auto opened = LockedAccounts::open(file);
        if (opened) seen = opened->list().accounts.size();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first->list().put(microsoft_account("Alex"));
    ASSERT_TRUE(first->save());
    // Dropping the first holder releases the lock, so the second open can go on and read the saved
    // list.
    first.reset();
    second.join();
    // 1 shows the second open read the file after the first save; reading it earlier would have
    // given 0.
    EXPECT_EQ(seen, 1u);
}

TEST(AccountSummary, ShowsNoTokens) {
    const auto summary = platform::json::pretty(account_summary(microsoft_account("Alex")));
    // Keys come in the order name, uuid in dashed form, kind, service, expires_at; a Microsoft
    // account has a null service and its expiry written as UTC time text.
    EXPECT_EQ(summary,
              "{\n  \"name\": \"Alex\",\n  \"uuid\": \"01234567-89ab-cdef-0123-456789abcdef\",\n"
              "  \"kind\": \"microsoft\",\n  \"service\": null,\n  \"expires_at\": \"2023-11-14T22:13:20Z\"\n}");
    const auto ygg = platform::json::pretty(account_summary(yggdrasil_account("Steve")));
    // The authserver is shown exactly as stored, trailing slashes included, and an account with no
    // expiry shows null.
    EXPECT_NE(ygg.find("\"service\": \"https://auth.example.test/api//\""), std::string::npos);
    EXPECT_NE(ygg.find("\"expires_at\": null"), std::string::npos);
    for (const auto& text : {summary, ygg}) {
        // The client token is searched with its quotes, since "ct" alone could occur in other
        // text.
        for (const char* secret : {"game-secret", "refresh-secret", "ygg-secret", "\"ct\""}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace
}  // namespace quill::auth
