#include "app/connect/connect_state.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/connect/connect_copy.hpp"
#include "base/durable_file.hpp"
#include "platform/app/app_folders.hpp"

namespace ConnectKit {
namespace {

namespace fs = std::filesystem;
using BrantelKit::Json;
using BrantelKit::json_read::ObjectReader;

constexpr std::string_view kFileName = "connect-state.json";
constexpr std::string_view kSetAsidePrefix = "connect-state.json.unreadable-";

}  // namespace

BrantelKit::Decoded<ConnectState::Account> ConnectState::Account::fromJson(const Json& j) {
    ConnectState::Account a;
    ObjectReader r(j, "account");
    r.required("provider", a.provider)
        .required("account_id", a.accountID)
        .required("bucket", a.bucket)
        .required("endpoint", a.endpoint)
        .required("prefix", a.prefix)
        .required("keychain_account", a.keychainAccount)
        .required("provider_user_id", a.providerUserID)
        .optional("access_token_expires_at", a.accessTokenExpiresAt)
        .required("needs_reauth", a.needsReauth)
        .optional("minted_id", a.mintedID)
        .optional("minted_name", a.mintedName);
    return r.finish(std::move(a));
}

namespace {

Json encodeAccount(const ConnectState::Account& a) {
    Json o = Json::object();  // std::map keys: written sorted
    o["provider"] = a.provider;
    o["account_id"] = a.accountID;
    o["bucket"] = a.bucket;
    o["endpoint"] = a.endpoint;
    o["prefix"] = a.prefix;
    o["keychain_account"] = a.keychainAccount;
    o["provider_user_id"] = a.providerUserID;
    if (a.accessTokenExpiresAt)
        o["access_token_expires_at"] = BrantelKit::Iso8601::format(*a.accessTokenExpiresAt);
    o["needs_reauth"] = a.needsReauth;
    if (a.mintedID) o["minted_id"] = *a.mintedID;
    if (a.mintedName) o["minted_name"] = *a.mintedName;
    return o;
}

// Moves a state file that cannot be read or decoded aside, under a name that holds the time, so
// the save that follows does not destroy the accounts it may still hold.
brantel_engine::Result<void, StateError> setAsideUnreadable(const fs::path& folder) {
    const fs::path file = folder / kFileName;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (auto bytes = brantel_platform::durable_file::read_no_follow(file);
        bytes && ConnectState::decoded(*bytes))
        return {};
    const std::string stamp = BrantelKit::Iso8601::format(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    for (int n = 0;; ++n) {
        std::string name = std::string(kSetAsidePrefix) + stamp;
        if (n > 0) name += "-" + std::to_string(n);
        const fs::path aside = folder / name;
        if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (chmod(aside.c_str(), 0600) != 0)
                return brantel_engine::Err{StateError{StateError::Kind::write, errno}};
            return {};
        }
        if (errno != EEXIST || n >= 100)
            return brantel_engine::Err{StateError{StateError::Kind::write, errno}};
    }
}

}  // namespace

std::string StateError::text() const {
    const char* what = "";
    switch (kind) {
        case Kind::folder:
            what = "the state folder could not be created";
            break;
        case Kind::encode:
            what = "the connect state could not be written as JSON";
            break;
        case Kind::write:
            what = "the connect state file could not be written";
            break;
        case Kind::openLock:
            what = "the state lock file could not be opened";
            break;
        case Kind::lock:
            what = "the state lock could not be taken";
            break;
    }
    std::string out = what;
    if (osError != 0) out += std::string(": ") + std::strerror(osError);
    return out;
}

// Row kinds

ConnectState::AccountRowKind ConnectState::rowKind(bool grantPresent,
                                                   const std::optional<std::string>& mintedID) {
    if (!grantPresent) return AccountRowKind::guidedKeys;
    return rowKind(mintedID);
}

ConnectState::AccountRowKind ConnectState::rowKind(
    const std::optional<std::string>& persistedMintedID) {
    return persistedMintedID && !persistedMintedID->empty() ? AccountRowKind::oneClick
                                                            : AccountRowKind::grantOnly;
}

std::optional<std::string> ConnectState::storedTokenID(AccountRowKind kind,
                                                       const Account& account) {
    if (kind == AccountRowKind::oneClick && account.mintedID && !account.mintedID->empty())
        return account.mintedID;
    return std::nullopt;
}

std::vector<ConnectState::AccountRowWrite> ConnectState::AccountRowWrite::plan(
    AccountRowKind kind, std::string storageKeyAccount) {
    std::vector<AccountRowWrite> writes;
    if (kind != AccountRowKind::guidedKeys) writes.push_back(grantRow());
    writes.push_back(storageKeyRow(std::move(storageKeyAccount)));
    writes.push_back(stateFile());
    return writes;
}

// Ledger lines

std::string ConnectState::LedgerLine::displayText() const {
    switch (kind) {
        case Kind::rotationFailed:
            return ConnectCopy::passwordRotationFailedLine();
        case Kind::rotated:
            return ConnectCopy::passwordRotatedLine();
        case Kind::manualStep:
            break;
    }
    return text;
}

// The file

fs::path ConnectState::stateDir() {
    return brantel_platform::app_folders::state_dir();
}

std::optional<ConnectState> ConnectState::decoded(std::string_view bytes) {
    const Json j = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    ConnectState state;
    ObjectReader r(j, "connect state");
    r.required("accounts", state.accounts).required("disconnect_ledger", state.disconnectLedger);
    if (!r.finish(0).ok()) return std::nullopt;
    return state;
}

ConnectState ConnectState::load(const std::optional<fs::path>& folder) {
    const fs::path file = folder.value_or(stateDir()) / kFileName;
    auto bytes = brantel_platform::durable_file::read_no_follow(file);
    if (!bytes) return {};
    auto state = decoded(*bytes);
    if (!state) return {};
    const auto& ledger = state->disconnectLedger;
    if (std::find(ledger.begin(), ledger.end(), ConnectCopy::legacyRotationFailedLine) !=
        ledger.end())
        state->disconnectLedger = *LedgerState::fromPersisted(ledger).persistedLines();
    return std::move(*state);
}

brantel_engine::Result<std::string, StateError> ConnectState::encoded() const {
    Json accountList = Json::array();
    for (const Account& a : accounts) accountList.push_back(encodeAccount(a));
    Json top = Json::object();
    top["accounts"] = std::move(accountList);
    top["disconnect_ledger"] = disconnectLedger;
    try {
        return top.dump(2);
    } catch (const Json::exception&) {
        // Text that is not UTF-8 cannot be written as JSON.
        return brantel_engine::Err{StateError{StateError::Kind::encode, 0}};
    }
}

brantel_engine::Result<void, StateError> ConnectState::save() const {
    const fs::path folder = stateDirectory.value_or(stateDir());
    if (auto made = brantel_platform::app_folders::ensure_private_folder(folder); !made.ok())
        return brantel_engine::Err{StateError{StateError::Kind::folder, made.error()}};
    const std::string text = TRY(encoded());
    TRY(setAsideUnreadable(folder));
    auto written = brantel_platform::durable_file::write(folder / kFileName, text);  // 0600
    if (!written.ok())
        return brantel_engine::Err{StateError{StateError::Kind::write, written.error().os_error}};
    return {};
}

}  // namespace ConnectKit
