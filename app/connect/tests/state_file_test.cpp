// "connect-state.json" on real temporary folders: its format, its decoding, the legacy ledger
// line, durability under a concurrent reader, and the set-aside copy of a file that cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/connect/connect_copy.hpp"
#include "app/connect/connect_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brantel_test::slurp;
using brantel_test::spit;
using brantel_test::TempDir;
using Account = ConnectState::Account;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

Account fullAccount() {
    return Account{"r2",
                   "acc-1",
                   "tm-backups",
                   "https://acc-1.r2.example",
                   "tm",
                   "r2:acc-1:tm-backups",
                   "user-7",
                   std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 18h + 30min + 5s,
                   true,
                   std::string("tok-9"),
                   std::string("brantel-abc123")};
}

Account keysAccount() {
    return Account{"wasabi",    "",
                   "photos",    "https://s3.wasabi.example",
                   "",          "wasabi:photos",
                   "",          std::nullopt,
                   false,       std::nullopt,
                   std::nullopt};
}

ConnectState stateIn(const fs::path& folder, std::vector<Account> accounts,
                     std::vector<std::string> ledger = {}) {
    ConnectState s(std::move(accounts), std::move(ledger));
    s.stateDirectory = folder;
    return s;
}

// The keys of each object in the file's "accounts" list, in the order the text holds them (a
// parsed document would sort them).
std::vector<std::vector<std::string>> accountKeysInTextOrder(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    size_t at = text.find("\"accounts\"");
    if (at == std::string::npos) return out;
    at = text.find('[', at);
    int depth = 0;  // 1 inside the list, 2 inside an account
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const size_t close = text.find('"', i + 1);  // no test value holds a quote
            if (close == std::string::npos) break;
            size_t after = text.find_first_not_of(" \n", close + 1);
            if (depth == 2 && after != std::string::npos && text[after] == ':')
                out.back().push_back(text.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '[' || c == '{') {
            ++depth;
            if (depth == 2) out.emplace_back();
        } else if (c == ']' || c == '}') {
            if (--depth == 0) break;
        }
    }
    return out;
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ConnectStateFile, RoundTripAndFormat) {
    TempDir tmp;
    const fs::path folder = tmp / "a/b/Brantel";
    const ConnectState state = stateIn(folder, {fullAccount(), keysAccount()}, {"Delete key A."});
    ASSERT_TRUE(state.save().ok());

    ConnectState loaded = ConnectState::load(folder);
    EXPECT_EQ(loaded.stateDirectory, std::nullopt);
    EXPECT_EQ(loaded.accounts, state.accounts);
    EXPECT_EQ(loaded.disconnectLedger, state.disconnectLedger);

    const fs::path file = folder / "connect-state.json";
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(tmp / "a"), 0700u);
    EXPECT_EQ(entries(folder), std::vector<fs::path>{"connect-state.json"});

    const std::string text = slurp(file);
    EXPECT_LT(text.find("\"accounts\""), text.find("\"disconnect_ledger\""));
    // Keys sorted within each account; the access-key account has none for its absent fields.
    const std::vector<std::vector<std::string>> keys = {
        {"access_token_expires_at", "account_id", "bucket", "endpoint", "keychain_account",
         "minted_id", "minted_name", "needs_reauth", "prefix", "provider", "provider_user_id"},
        {"account_id", "bucket", "endpoint", "keychain_account", "needs_reauth", "prefix",
         "provider", "provider_user_id"}};
    EXPECT_EQ(accountKeysInTextOrder(text), keys);
    EXPECT_NE(text.find("\"access_token_expires_at\": \"2026-12-14T18:30:05Z\""),
              std::string::npos);
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
}

TEST(ConnectStateFile, Decoding) {
    const std::string account =
        R"({"provider":"r2","account_id":"a","bucket":"b","endpoint":"https://e","prefix":"tm",)"
        R"("keychain_account":"r2:a:b","provider_user_id":"u","needs_reauth":false)";
    struct Case {
        const char* name;
        std::string text;
        size_t accounts;
        std::vector<std::string> ledger;
    };
    const std::vector<Case> cases = {
        {"well formed",
         R"({"accounts":[)" + account + R"(}],"disconnect_ledger":["x"]})",
         1,
         {"x"}},
        {"unknown keys ignored",
         R"({"v":2,"accounts":[)" + account + R"(,"extra":1}],"disconnect_ledger":[]})",
         1,
         {}},
        {"no ledger key", R"({"accounts":[)" + account + "}]}", 0, {}},
        {"no accounts key", R"({"disconnect_ledger":["x"]})", 0, {}},
        {"no needs_reauth",
         R"({"accounts":[{"provider":"r2","account_id":"a","bucket":"b","endpoint":"e",)"
         R"("prefix":"","keychain_account":"k","provider_user_id":""}],"disconnect_ledger":[]})",
         0,
         {}},
        {"minted_id null",
         R"({"accounts":[)" + account + R"(,"minted_id":null}],"disconnect_ledger":[]})",
         1,
         {}},
        {"unknown provider kept",
         R"({"accounts":[{"provider":"ceph","account_id":"","bucket":"b","endpoint":"e",)"
         R"("prefix":"","keychain_account":"ceph:b","provider_user_id":"","needs_reauth":true}],)"
         R"("disconnect_ledger":[]})",
         1,
         {}},
        {"numeric date",
         R"({"accounts":[)" + account +
             R"(,"access_token_expires_at":1765737005}],"disconnect_ledger":[]})",
         0,
         {}},
        {"free-text date",
         R"({"accounts":[)" + account +
             R"(,"access_token_expires_at":"tomorrow"}],"disconnect_ledger":[]})",
         0,
         {}},
        {"not JSON", "{\"accounts\": [", 0, {}},
        {"empty file", "", 0, {}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        spit(tmp / "connect-state.json", c.text);
        const ConnectState s = ConnectState::load(tmp.path());
        EXPECT_EQ(s.accounts.size(), c.accounts) << c.name;
        EXPECT_EQ(s.disconnectLedger, c.ledger) << c.name;
    }

    TempDir tmp;
    spit(tmp / "connect-state.json",
         R"({"accounts":[{"provider":"ceph","account_id":"","bucket":"b","endpoint":"e",)"
         R"("prefix":"","keychain_account":"ceph:b","provider_user_id":"","needs_reauth":true,)"
         R"("minted_id":null}],"disconnect_ledger":[]})");
    const auto s = ConnectState::load(tmp.path());
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.accounts[0].provider, "ceph");
    EXPECT_EQ(s.accounts[0].mintedID, std::nullopt);
    EXPECT_TRUE(s.accounts[0].needsReauth);
    EXPECT_EQ(ConnectState::load(tmp / "missing").accounts.size(), 0u);
}

TEST(ConnectStateFile, LegacyLedgerLine) {
    const std::string legacy(ConnectCopy::legacyRotationFailedLine);
    const std::string failed = ConnectCopy::passwordRotationFailedLine();
    const std::string rotated = ConnectCopy::passwordRotatedLine();
    const std::string foreign = "Le mot de passe n'a pas pu \xC3\xAAtre chang\xC3\xA9.";
    struct Case {
        const char* name;
        std::vector<std::string> stored;
        std::vector<std::string> loaded;
    };
    const std::vector<Case> cases = {
        {"step, legacy, rotated", {"step", legacy, rotated}, {"step", rotated, failed}},
        {"legacy and current", {legacy, failed}, {failed}},
        {"legacy twice", {legacy, "step", legacy}, {"step", failed}},
        {"no legacy line", {"step", foreign, rotated}, {"step", foreign, rotated}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        ASSERT_TRUE(stateIn(tmp.path(), {}, c.stored).save().ok());
        const std::string before = slurp(tmp / "connect-state.json");
        EXPECT_EQ(ConnectState::load(tmp.path()).disconnectLedger, c.loaded) << c.name;
        EXPECT_EQ(slurp(tmp / "connect-state.json"), before) << "loading never writes";
    }
}

TEST(ConnectStateFile, StateDirFromEnvironment) {
    TempDir tmp;
    const fs::path folder = tmp / "not/yet";
    ASSERT_EQ(setenv("BRANTEL_STATE_DIR", folder.c_str(), 1), 0);
    EXPECT_EQ(ConnectState::stateDir(), folder);
    EXPECT_TRUE(ConnectState::load().accounts.empty());
    EXPECT_TRUE(ConnectState({keysAccount()}, {}).save().ok());
    unsetenv("BRANTEL_STATE_DIR");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "connect-state.json"), 0600u);
    EXPECT_EQ(ConnectState::load(folder).accounts, std::vector{keysAccount()});

    // Without the variable: the data folder under XDG_DATA_HOME, links resolved.
    fs::create_directories(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "link");
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::string saved = oldXdg ? oldXdg : "";
    setenv("XDG_DATA_HOME", (tmp / "link").c_str(), 1);
    EXPECT_EQ(ConnectState::stateDir(), tmp / "real" / "Brantel");
    if (oldXdg) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

TEST(ConnectStateFile, UnreadableFileIsSetAsideBeforeTheFirstSave) {
    TempDir tmp;
    const std::string bad =
        R"({"accounts":[{"provider":"r2","account_id":"a","bucket":"b","endpoint":"e","prefix":"tm",)"
        R"("keychain_account":"k","provider_user_id":"u","needs_reauth":false,)"
        R"("access_token_expires_at":"2026-12-14 18:30"}],"disconnect_ledger":[]})";
    spit(tmp / "connect-state.json", bad);
    ConnectState s = ConnectState::load(tmp.path());
    EXPECT_TRUE(s.accounts.empty());
    s.stateDirectory = tmp.path();
    s.accounts.push_back(keysAccount());
    ASSERT_TRUE(s.save().ok());

    std::vector<fs::path> aside;
    for (const auto& name : entries(tmp.path()))
        if (name.string().rfind("connect-state.json.unreadable-", 0) == 0) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(tmp / aside[0].string()), bad);
    EXPECT_EQ(modeOf(tmp / aside[0].string()), 0600u);
    EXPECT_EQ(ConnectState::load(tmp.path()).accounts, std::vector{keysAccount()});

    // A readable file is simply replaced: nothing more is set aside.
    ASSERT_TRUE(s.save().ok());
    EXPECT_EQ(entries(tmp.path()).size(), 2u);
}

TEST(ConnectStateFile, ConcurrentReaderNeverSeesAShortFile) {
    TempDir tmp;
    ASSERT_TRUE(stateIn(tmp.path(), {fullAccount()}).save().ok());
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // Reads until the writer leaves its mark; every read must decode with its accounts.
        for (long i = 0; i < 50000000; ++i) {
            const auto bytes = slurp(tmp / "connect-state.json");
            const auto state = ConnectState::decoded(bytes);
            if (!state || state->accounts.empty()) _exit(1);
            if (fs::exists(tmp / "done")) _exit(0);
        }
        _exit(2);
    }
    bool saved = true;
    for (int i = 0; i < 150; ++i) {
        std::vector<Account> accounts(1 + i % 5, fullAccount());
        accounts[0].bucket = "bucket-" + std::to_string(i);
        saved =
            saved && stateIn(tmp.path(), accounts, {std::string(size_t(i) * 7, 'x')}).save().ok();
    }
    spit(tmp / "done", "");
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
    EXPECT_EQ(entries(tmp.path()), (std::vector<fs::path>{"connect-state.json", "done"}));
}

TEST(ConnectStateFile, RowKinds) {
    using Kind = ConnectState::AccountRowKind;
    using Write = ConnectState::AccountRowWrite;
    EXPECT_EQ(ConnectState::rowKind(false, std::string("t")), Kind::guidedKeys);
    EXPECT_EQ(ConnectState::rowKind(true, std::string("t")), Kind::oneClick);
    EXPECT_EQ(ConnectState::rowKind(true, std::string("")), Kind::grantOnly);
    EXPECT_EQ(ConnectState::rowKind(true, std::nullopt), Kind::grantOnly);
    Account a = fullAccount();
    EXPECT_EQ(ConnectState::rowKind(a), Kind::oneClick);
    EXPECT_EQ(ConnectState::storedTokenID(a), "tok-9");
    EXPECT_EQ(ConnectState::storedTokenID(Kind::grantOnly, a), std::nullopt);
    a.mintedID = "";
    EXPECT_EQ(ConnectState::rowKind(a), Kind::grantOnly);
    EXPECT_EQ(ConnectState::storedTokenID(a), std::nullopt);
    EXPECT_EQ(Write::plan(Kind::guidedKeys, "photos"),
              (std::vector{Write::storageKeyRow("photos"), Write::stateFile()}));
    EXPECT_EQ(
        Write::plan(Kind::oneClick, "tm-backups"),
        (std::vector{Write::grantRow(), Write::storageKeyRow("tm-backups"), Write::stateFile()}));
}

}  // namespace
}  // namespace ConnectKit
