// The application's record of the storage accounts it has connected and of what is left for the
// person to do after a disconnect (the disconnect ledger), kept in "connect-state.json" in the
// state folder. Reading never fails: an absent or unreadable file is the empty state. Writing
// replaces the file durably and keeps it private to the user; a file that could not be read is set
// aside beside the new one before it is replaced, so no connected account is ever lost silently.
//
// Every change of the file runs under the state lock ("connect.lock" in the same folder, an
// advisory whole-file lock shared by every process of the kit): `withExclusiveLock` around one
// short change, `withControlPlaneBatch` around a whole sequence of provider calls ending in a
// commit. Both block the calling thread while another process holds the lock, without a time
// limit; they are never called on the GUI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/connect/records.hpp"
#include "base/result.hpp"

namespace ConnectKit {

// Why the state file could not be written or the state lock could not be taken.
struct StateError {
    enum class Kind {
        folder,    // the state folder could not be created
        encode,    // the state could not be written as JSON
        write,     // the file could not be written
        openLock,  // "connect.lock" could not be opened
        lock,      // the lock request failed
    };
    Kind kind;
    int osError = 0;
    std::string text() const;
    bool operator==(const StateError&) const = default;
};

struct ConnectState {
    struct Account {
        std::string provider;  // a provider's raw value; any other text is kept as it is
        std::string accountID;
        std::string bucket;
        std::string endpoint;
        std::string prefix;
        std::string keychainAccount;
        std::string providerUserID;
        std::optional<Instant> accessTokenExpiresAt;
        bool needsReauth = false;
        std::optional<std::string> mintedID;
        std::optional<std::string> mintedName;

        const std::string& id() const { return keychainAccount; }
        static BrantelKit::Decoded<Account> fromJson(const BrantelKit::Json& j);
        bool operator==(const Account&) const = default;
    };

    // The kind of keychain rows an account has.
    enum class AccountRowKind { guidedKeys, oneClick, grantOnly };
    static AccountRowKind rowKind(bool grantPresent, const std::optional<std::string>& mintedID);
    static AccountRowKind rowKind(const std::optional<std::string>& persistedMintedID);
    static AccountRowKind rowKind(const Account& account) { return rowKind(account.mintedID); }
    // The minted credential to revoke: the account's minted id for a oneClick row, else nothing.
    static std::optional<std::string> storedTokenID(AccountRowKind kind, const Account& account);
    static std::optional<std::string> storedTokenID(const Account& account) {
        return storedTokenID(rowKind(account), account);
    }

    // A store that committing a connection touches.
    struct AccountRowWrite {
        enum class Kind { grantRow, storageKeyRow, stateFile };
        Kind kind;
        std::string keychainAccount;  // the storage-key row's account name (storageKeyRow only)

        static AccountRowWrite grantRow() { return {Kind::grantRow, {}}; }
        static AccountRowWrite storageKeyRow(std::string account) {
            return {Kind::storageKeyRow, std::move(account)};
        }
        static AccountRowWrite stateFile() { return {Kind::stateFile, {}}; }
        // The writes of one commit, in order; no grant row for a guidedKeys account.
        static std::vector<AccountRowWrite> plan(AccountRowKind kind,
                                                 std::string storageKeyAccount);
        bool operator==(const AccountRowWrite&) const = default;
    };

    // One line of the disconnect ledger.
    struct LedgerLine {
        enum class Kind { manualStep, rotationFailed, rotated };
        Kind kind;
        std::string text;  // manualStep only

        static LedgerLine manualStep(std::string text) {
            return {Kind::manualStep, std::move(text)};
        }
        static LedgerLine rotationFailed() { return {Kind::rotationFailed, {}}; }
        static LedgerLine rotated() { return {Kind::rotated, {}}; }
        // The sentence the ledger stores and shows (the rotation lines in the current language).
        std::string displayText() const;
        bool operator==(const LedgerLine&) const = default;
    };

    // An event of the disconnect ledger's machine.
    struct LedgerEvent {
        enum class Kind {
            disconnectStarted,
            disconnectFinished,
            sweepFound,
            tryAgain,
            confirmedClean
        };
        Kind kind;
        std::vector<LedgerLine> lines;  // disconnectFinished, sweepFound
        bool linePresent = false;       // tryAgain: the ledger held the rotation-failed line
        bool rotated = false;           // tryAgain: the password change succeeded this time

        static LedgerEvent disconnectStarted() { return {Kind::disconnectStarted, {}}; }
        static LedgerEvent disconnectFinished(std::vector<LedgerLine> lines) {
            return {Kind::disconnectFinished, std::move(lines)};
        }
        static LedgerEvent sweepFound(std::vector<LedgerLine> lines) {
            return {Kind::sweepFound, std::move(lines)};
        }
        static LedgerEvent tryAgain(bool linePresent, bool rotated) {
            return {Kind::tryAgain, {}, linePresent, rotated};
        }
        static LedgerEvent confirmedClean() { return {Kind::confirmedClean, {}}; }
        bool operator==(const LedgerEvent&) const = default;
    };

    // The disconnect ledger's pure machine.
    struct LedgerState {
        enum class Kind { disconnecting, partial, clean };
        Kind kind = Kind::clean;
        std::vector<LedgerLine> lines;  // the parked lines, or the lines left; empty when clean

        static LedgerState disconnecting(std::vector<LedgerLine> parked) {
            return {Kind::disconnecting, std::move(parked)};
        }
        static LedgerState partial(std::vector<LedgerLine> lines) {
            return {Kind::partial, std::move(lines)};
        }
        static LedgerState clean() { return {Kind::clean, {}}; }

        static LedgerState transition(const LedgerState& state, const LedgerEvent& event);
        // The state that stored sentences stand for (never disconnecting).
        static LedgerState fromPersisted(const std::vector<std::string>& sentences);
        // The sentences to store; nothing while a disconnect runs.
        std::optional<std::vector<std::string>> persistedLines() const;
        // The lines to show.
        const std::vector<LedgerLine>& parkedLines() const { return lines; }

        bool operator==(const LedgerState&) const = default;
    };

    std::vector<std::string> disconnectLedger;
    std::vector<Account> accounts;
    // The folder `save` and the state lock of this value use; absent means `stateDir()`.
    std::optional<std::filesystem::path> stateDirectory;

    ConnectState() = default;
    ConnectState(std::vector<Account> accounts, std::vector<std::string> disconnectLedger)
        : disconnectLedger(std::move(disconnectLedger)), accounts(std::move(accounts)) {}

    // `BRANTEL_STATE_DIR` unchanged when set, else the application's data folder.
    static std::filesystem::path stateDir();

    // Reads "connect-state.json" in `folder` (else `stateDir()`); never fails. The result's
    // `stateDirectory` is absent.
    static ConnectState load(const std::optional<std::filesystem::path>& folder = std::nullopt);

    // Writes the state durably (0600; a created folder 0700). Takes no lock: callers hold the
    // state lock around the change and the save.
    brantel_engine::Result<void, StateError> save() const;

    // The file's JSON text: pretty-printed, keys sorted, dates as "YYYY-MM-DDTHH:MM:SSZ".
    brantel_engine::Result<std::string, StateError> encoded() const;
    // The state a file's bytes hold, or nothing when they do not decode.
    static std::optional<ConnectState> decoded(std::string_view bytes);

    // Runs `body` holding the state lock of `folder` (else `stateDir()`), or at once when a
    // control-plane batch of this process holds it or when the calling thread already runs a
    // section of the same folder (sections of one thread nest). `body` returns a Result whose
    // error type can be built from StateError; a lock failure is returned without running `body`.
    template <class Body>
    static auto withExclusiveLock(const std::optional<std::filesystem::path>& folder, Body&& body)
        -> std::invoke_result_t<Body&>;

    // Runs `body` holding the state lock across a whole sequence of provider calls; exclusive
    // sections of this process run unlocked meanwhile. Lock problems never become errors: the
    // body then runs without the lock. A second batch of this process waits for the first.
    template <class Body>
    static auto withControlPlaneBatch(const std::optional<std::filesystem::path>& folder,
                                      Body&& body) -> std::invoke_result_t<Body&>;

    bool operator==(const ConnectState&) const = default;

  private:
    class LockHold;
    static bool batchRunning();
};

// The held state lock: the open "connect.lock" with its exclusive lock. Releasing (on
// destruction) unlocks and closes it.
class ConnectState::LockHold {
  public:
    // Creates the folder (0700) and the lock file (0600) when missing and waits for the lock. A
    // hold that takes nothing (and never fails) while a batch of this process runs, and for a
    // thread already inside a section of the same folder.
    static brantel_engine::Result<LockHold, StateError> acquire(
        const std::optional<std::filesystem::path>& folder);
    // The same for a batch: counts the batch while it holds the lock, and holds the process's
    // batch mutex so a second batch waits. Never fails: `locked()` tells whether the file lock
    // was taken.
    static LockHold beginBatch(const std::optional<std::filesystem::path>& folder);

    LockHold(LockHold&& other) noexcept;
    LockHold& operator=(LockHold&&) = delete;
    ~LockHold();

    bool locked() const { return fd_ >= 0; }

  private:
    LockHold() = default;
    int fd_ = -1;
    bool batch_ = false;
    bool counted_ = false;
    bool section_ = false;  // the calling thread's section of `folder_`, undone on release
    std::filesystem::path folder_;
};

template <class Body>
auto ConnectState::withExclusiveLock(const std::optional<std::filesystem::path>& folder,
                                     Body&& body) -> std::invoke_result_t<Body&> {
    using Out = std::invoke_result_t<Body&>;
    auto hold = LockHold::acquire(folder);
    if (!hold.ok()) return brantel_engine::Err{std::move(hold).error()};
    Out out = body();
    return out;  // the lock is released after the body, on every path
}

template <class Body>
auto ConnectState::withControlPlaneBatch(const std::optional<std::filesystem::path>& folder,
                                         Body&& body) -> std::invoke_result_t<Body&> {
    const LockHold hold = LockHold::beginBatch(folder);
    return body();
}

}  // namespace ConnectKit
