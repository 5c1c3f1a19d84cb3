// The kit's two kinds of secret rows: sign-in rows (service "com.brantel.oauth", account = the
// account's keychain account; value refresh token|access token|expiry|scopes) and storage-key rows
// (service "com.brantel.destination", account = the destination id; value endpoint|access key
// id|secret). Both live in the user's secret store (the Secret Service in the application). A read
// that finds no row gives nothing; a delete of a missing row succeeds; every other failure carries
// the store's status. Fields are not escaped, so a value holding "|" is refused before anything is
// written; a write replaces the row in one step, so a failed write keeps the old row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/connect/records.hpp"
#include "base/result.hpp"
#include "platform/app/bundle_info.hpp"
#include "platform/secret_service/secret_store.hpp"

namespace ConnectKit {

struct KeychainError {
    std::int32_t status = 0;

    static constexpr std::int32_t notFound = -25300;
    static constexpr std::int32_t decode = -26275;        // a stored value that cannot be read
    static constexpr std::int32_t unstorableValue = -50;  // a field holds "|"

    // "KeychainError(-25300)".
    std::string description() const;
    // A sentence for the person.
    std::string text() const;
    bool operator==(const KeychainError&) const = default;
};

template <class T>
using Keychain = brantel_engine::Result<T, KeychainError>;

// The keys of one storage-key row.
struct StorageKeys {
    std::string accessKeyID;
    std::string secretAccessKey;
    std::string endpoint;
    bool operator==(const StorageKeys&) const = default;
};

class KeychainStore {
  public:
    static constexpr const char* oauthService = "com.brantel.oauth";
    static constexpr const char* s3Service = "com.brantel.destination";
    static constexpr const char* daemonBinaryPath = "/usr/local/libexec/brantel/brantel-daemon";

    // The process's default stores (see `setDefaultStores`); every call fails while none is set.
    KeychainStore();
    // Rows in the given stores; the team id comes from `bundle`, else the environment.
    KeychainStore(
        std::shared_ptr<brantel_platform::SecretStore> signInRows,
        std::shared_ptr<brantel_platform::SecretStore> storageKeyRows,
        const brantel_platform::BundleInfo& bundle = brantel_platform::BundleInfo::build());

    // Set once at start (the Secret Service in the application).
    static void setDefaultStores(std::shared_ptr<brantel_platform::SecretStore> signInRows,
                                 std::shared_ptr<brantel_platform::SecretStore> storageKeyRows);

    // The grant of `account`; its expiry is always present (a stored "0" is 1970), and its
    // provider user id is the account text.
    Keychain<std::optional<OAuthGrant>> readOAuth(std::string_view account);
    Keychain<void> writeOAuth(std::string_view account, const OAuthGrant& grant);
    Keychain<void> deleteOAuth(std::string_view account);

    Keychain<std::optional<StorageKeys>> readS3(std::string_view account);
    Keychain<void> writeS3(std::string_view account, std::string_view accessKeyID,
                           std::string_view secretAccessKey, std::string_view endpoint);
    Keychain<void> deleteS3(std::string_view account);

    // `BRANTEL_TEAM_ID` when set and not empty, else the bundle's "TeamID" when not empty.
    static std::optional<std::string> effectiveTeamID(
        const brantel_platform::BundleInfo& bundle = brantel_platform::BundleInfo::build());
    // Lets the signing team read the sign-in row of `account`; never fails.
    void applyPartitionList(std::string_view account) const;

    // The expiry field of a sign-in row: seconds since 1970, the shortest plain decimal text that
    // reads back to the same double, ".0" for whole seconds, "0" for no expiry.
    static std::string expiryText(const std::optional<Date>& expiresAt);

  private:
    std::shared_ptr<brantel_platform::SecretStore> signIn_;
    std::shared_ptr<brantel_platform::SecretStore> storageKeys_;
    const brantel_platform::BundleInfo* bundle_;
};

}  // namespace ConnectKit
