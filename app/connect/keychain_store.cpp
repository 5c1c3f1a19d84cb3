/*
 * Keeps sign-in grants and storage keys as rows of text joined by "|" in two secret stores. A
 * write refuses fields that hold the separator and then joins them; a read fetches the row, splits
 * it and checks the field count. The default stores live in one locked, process-wide object, and a
 * default-constructed KeychainStore copies its pointers, so the defaults must be set before such
 * an object is made. Store failures come back as KeychainError with the store's status.
 */
#include "app/connect/keychain_store.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/wire.hpp"
#include "platform/app/partition_list.hpp"

namespace ConnectKit {
namespace {

using brantel_engine::Err;
using brantel_platform::SecretError;
using brantel_platform::SecretStore;

// Stands in while no default store is set: nothing is kept anywhere.
class NoStore final : public SecretStore {
  public:
    brantel_engine::Result<std::string, SecretError> read(std::string_view,
                                                          std::string_view) override {
        return Err{unavailable()};
    }
    brantel_engine::Result<void, SecretError> write(std::string_view, std::string_view,
                                                    std::string_view) override {
        return Err{unavailable()};
    }
    brantel_engine::Result<void, SecretError> remove(std::string_view, std::string_view) override {
        return Err{unavailable()};
    }

  private:
    static SecretError unavailable() {
        return {brantel_platform::secret_status::not_available, "no secret store is set up"};
    }
};

struct Defaults {
    std::mutex lock;
    std::shared_ptr<SecretStore> signIn = std::make_shared<NoStore>();
    // Both defaults start as the same NoStore, which works because signIn is declared, and so
    // initialized, first.
    std::shared_ptr<SecretStore> storageKeys = signIn;
};

Defaults& defaults() {
    // Built on first use, so it also works for callers that run during static initialization.
    static Defaults d;
    return d;
}

KeychainError fromStore(const SecretError& e) {
    return KeychainError{e.status};
}

std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t bar = text.find('|', start);
        // At the last field bar is npos and the count is huge, which substr cuts to the end of the
        // text. "a||b" gives "a", "" and "b"; empty text gives one empty field. The views point
        // into the caller's text and must not outlive it.
        fields.push_back(text.substr(start, bar - start));
        if (bar == std::string_view::npos) return fields;
        start = bar + 1;
    }
}

// A "|" inside a field would add a field on reading: a token "a|b" turns a four-field sign-in row
// into five, which readOAuth refuses.
bool storable(std::initializer_list<std::string_view> fields) {
    for (std::string_view f : fields)
        if (f.find('|') != std::string_view::npos) return false;
    return true;
}

// The stored expiry as seconds; text that is not a finite number counts as 0.
double expirySeconds(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters count as failure, so "12x" gives 0 and not 12; from_chars also accepts
    // "inf" and "nan", which isfinite turns away.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

// Reads a row, with "no row" as nothing.
Keychain<std::optional<std::string>> readRow(SecretStore& store, const char* service,
                                             std::string_view account) {
    auto row = store.read(service, account);
    if (row.ok()) return std::optional<std::string>(std::move(row).value());
    if (row.error().not_found()) return std::optional<std::string>();
    return Err{fromStore(row.error())};
}

Keychain<void> removeRow(SecretStore& store, const char* service, std::string_view account) {
    auto removed = store.remove(service, account);
    if (removed.ok() || removed.error().not_found()) return {};
    return Err{fromStore(removed.error())};
}

}  // namespace

std::string KeychainError::description() const {
    return "KeychainError(" + std::to_string(status) + ")";
}

std::string KeychainError::text() const {
    switch (status) {
        case notFound:
            return "The keychain has no such entry.";
        case decode:
            return "A keychain entry of Brantel could not be read.";
        case unstorableValue:
            return "A key or token holds a \"|\", which Brantel cannot keep in the keychain.";
        default:
            return "The keychain could not be used (" + description() + ").";
    }
}

KeychainStore::KeychainStore() : bundle_(&brantel_platform::BundleInfo::build()) {
    // Both pointers are copied under one lock, so they belong to the same setDefaultStores call; a
    // later call does not change this object.
    std::lock_guard guard(defaults().lock);
    signIn_ = defaults().signIn;
    storageKeys_ = defaults().storageKeys;
}

// The bundle is kept by address and must outlive this object.
KeychainStore::KeychainStore(std::shared_ptr<SecretStore> signInRows,
                             std::shared_ptr<SecretStore> storageKeyRows,
                             const brantel_platform::BundleInfo& bundle)
    : signIn_(std::move(signInRows)), storageKeys_(std::move(storageKeyRows)), bundle_(&bundle) {}

void KeychainStore::setDefaultStores(std::shared_ptr<SecretStore> signInRows,
                                     std::shared_ptr<SecretStore> storageKeyRows) {
    std::lock_guard guard(defaults().lock);
    defaults().signIn = std::move(signInRows);
    defaults().storageKeys = std::move(storageKeyRows);
}

std::string KeychainStore::expiryText(const std::optional<Date>& expiresAt) {
    if (!expiresAt) return "0";
    const double seconds = expiresAt->time_since_epoch().count();
    // Fixed notation writes large values out in full: the largest double takes 309 digits, so 400
    // leaves room.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
    // 1700000000 becomes "1700000000.0", while 1700000000.5 is left alone. An expiry at exactly
    // 1970 gives "0.0", unlike the "0" of no expiry, though both read back as the same time.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

Keychain<std::optional<OAuthGrant>> KeychainStore::readOAuth(std::string_view account) {
    auto row = TRY(readRow(*signIn_, oauthService, account));
    if (!row) return std::optional<OAuthGrant>();
    if (!brantel_engine::wire::valid_utf8(*row)) return Err{KeychainError{KeychainError::decode}};
    const auto fields = splitFields(*row);
    // The scopes may be empty, but the three bars must be there: "r|a|0|" has four fields, "r|a|0"
    // has three and is refused.
    if (fields.size() != 4) return Err{KeychainError{KeychainError::decode}};
    OAuthGrant grant;
    grant.refreshToken = fields[0];
    grant.accessToken = fields[1];
    grant.expiresAt = Date(std::chrono::duration<double>(expirySeconds(fields[2])));
    grant.grantedScopes = fields[3];
    grant.providerUserID = account;
    return std::optional<OAuthGrant>(std::move(grant));
}

Keychain<void> KeychainStore::writeOAuth(std::string_view account, const OAuthGrant& grant) {
    if (!storable({grant.refreshToken, grant.accessToken, grant.grantedScopes}))
        return Err{KeychainError{KeychainError::unstorableValue}};
    const std::string value = grant.refreshToken + "|" + grant.accessToken + "|" +
                              expiryText(grant.expiresAt) + "|" + grant.grantedScopes;
    auto written = signIn_->write(oauthService, account, value);
    if (!written.ok()) return Err{fromStore(written.error())};
    // Runs only once the row is written, and its outcome does not change the result.
    applyPartitionList(account);
    return {};
}

Keychain<void> KeychainStore::deleteOAuth(std::string_view account) {
    return removeRow(*signIn_, oauthService, account);
}

Keychain<std::optional<StorageKeys>> KeychainStore::readS3(std::string_view account) {
    auto row = TRY(readRow(*storageKeys_, s3Service, account));
    if (!row) return std::optional<StorageKeys>();
    // An empty row gets status 0 here; without this test its single empty field would be reported
    // as a decode error.
    if (row->empty()) return Err{KeychainError{0}};
    if (!brantel_engine::wire::valid_utf8(*row)) return Err{KeychainError{KeychainError::decode}};
    const auto fields = splitFields(*row);
    if (fields.size() != 3) return Err{KeychainError{KeychainError::decode}};
    // The row starts with the endpoint but StorageKeys ends with it, hence the order 1, 2, 0.
    return std::optional<StorageKeys>(
        StorageKeys{std::string(fields[1]), std::string(fields[2]), std::string(fields[0])});
}

Keychain<void> KeychainStore::writeS3(std::string_view account, std::string_view accessKeyID,
                                      std::string_view secretAccessKey, std::string_view endpoint) {
    if (!storable({endpoint, accessKeyID, secretAccessKey}))
        return Err{KeychainError{KeychainError::unstorableValue}};
    const std::string value =
        std::string(endpoint) + "|" + std::string(accessKeyID) + "|" + std::string(secretAccessKey);
    // Unlike in writeOAuth, no partition list follows the write.
    auto written = storageKeys_->write(s3Service, account, value);
    if (!written.ok()) return Err{fromStore(written.error())};
    return {};
}

Keychain<void> KeychainStore::deleteS3(std::string_view account) {
    return removeRow(*storageKeys_, s3Service, account);
}

std::optional<std::string> KeychainStore::effectiveTeamID(const brantel_platform::BundleInfo& b) {
    if (const char* env = std::getenv("BRANTEL_TEAM_ID"); env && *env) return std::string(env);
    if (auto team = b.text("TeamID"); team && !team->empty()) return team;
    return std::nullopt;
}

void KeychainStore::applyPartitionList(std::string_view account) const {
    const auto team = effectiveTeamID(*bundle_);
    // Without a team id nothing is applied; a team "ABC" gives the entry "teamid:ABC".
    if (!team) return;
    brantel_platform::PartitionList::apply(account, oauthService, "teamid:" + *team);
}

}  // namespace ConnectKit
