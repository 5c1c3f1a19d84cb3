// The kit's secret rows over the file store (and, in the private session of
// tests/peer/70-secret-service.sh, over the Secret Service read back with secret-tool).
#include <gtest/gtest.h>

#include "app/connect/keychain_store.hpp"
#include "app/connect/tests/shell_command.hpp"
#include "platform/app/partition_list.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "platform/secret_service/secret_service_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

using brantel_platform::FileSecretStore;
using brantel_platform::MapBundleInfo;
using brantel_platform::SecretError;
using brantel_platform::SecretStore;

// A file store whose writes can be made to fail.
class FlakyStore final : public SecretStore {
  public:
    explicit FlakyStore(std::filesystem::path folder) : files_(std::move(folder)) {}
    // Affects write alone. Reads and removes still reach the files, so a test can look at what a
    // failed write left behind.
    bool failWrites = false;
    brantel_engine::Result<std::string, SecretError> read(std::string_view s,
                                                          std::string_view a) override {
        return files_.read(s, a);
    }
    brantel_engine::Result<void, SecretError> write(std::string_view s, std::string_view a,
                                                    std::string_view v) override {
        // Returns before the file store is touched, so the row that was there stays as it was.
        if (failWrites)
            return brantel_engine::Err{SecretError{brantel_platform::secret_status::io, "full"}};
        return files_.write(s, a, v);
    }
    brantel_engine::Result<void, SecretError> remove(std::string_view s,
                                                     std::string_view a) override {
        return files_.remove(s, a);
    }

  private:
    FileSecretStore files_;
};

// The member order matters: the store is built from tmp and the keychain from the store and the
// bundle, and destruction runs the other way, with the folder going last. One store serves both
// store arguments, so a test can read the sign-in and the storage rows back from the same place.
// The bundle is empty and so has no team entry.
struct Fixture {
    brantel_test::TempDir tmp;
    std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>(tmp / "rows");
    MapBundleInfo bundle{{}};
    KeychainStore keychain{store, store, bundle};
};

// Builds a Date from a count of seconds that may have a fraction, so the tests can write expiry
// times as plain numbers.
Date at(double seconds) {
    return Date(std::chrono::duration<double>(seconds));
}

TEST(KeychainStore, GrantRoundTrips) {
    Fixture f;
    struct Case {
        std::optional<Date> expiresAt;
        // The expiry as text, the third field of the stored row.
        const char* stored;
        Date readBack;
    };
    // Whole seconds keep a ".0", so 1751362200 is stored as "1751362200.0", and a fraction keeps
    // just the digits it needs. A grant without an expiry is stored as "0" and comes back as the
    // date at zero seconds, not as nullopt, so readers have to treat that date as no known expiry.
    const std::vector<Case> cases = {
        {at(1751362200.25), "1751362200.25", at(1751362200.25)},
        {at(1751362200.1), "1751362200.1", at(1751362200.1)},
        {at(1751362200), "1751362200.0", at(1751362200)},
        {std::nullopt, "0", at(0)},
    };
    for (const auto& c : cases) {
        const OAuthGrant grant{"access-1", "refresh-1", c.expiresAt, "read write", "someone"};
        ASSERT_TRUE(f.keychain.writeOAuth("r2:acc:bucket", grant).ok());
        // Reads the raw row to pin its layout: refresh token, access token, expiry and scopes,
        // joined by "|". Rows already stored depend on this order, so changing it would make them
        // read wrongly.
        EXPECT_EQ(f.store->read(KeychainStore::oauthService, "r2:acc:bucket").value(),
                  std::string("refresh-1|access-1|") + c.stored + "|read write");
        const auto back = f.keychain.readOAuth("r2:acc:bucket").value();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->expiresAt, c.readBack) << c.stored;
        EXPECT_EQ(back->accessToken, "access-1");
        EXPECT_EQ(back->refreshToken, "refresh-1");
        EXPECT_EQ(back->grantedScopes, "read write");
        // The user ID "someone" in the grant is not part of the row. On reading, the account the
        // row is filed under takes its place.
        EXPECT_EQ(back->providerUserID, "r2:acc:bucket");
    }
    // Large values are written out in full, without an exponent: 1e21 becomes a 1 with 21 zeros
    // and ".0".
    EXPECT_EQ(KeychainStore::expiryText(at(1e21)), "1000000000000000000000.0");
    EXPECT_EQ(KeychainStore::expiryText(at(0.5)), "0.5");
}

TEST(KeychainStore, MissingRowsAndDeletes) {
    Fixture f;
    // A missing row is a successful read that holds nothing, so callers can tell "not there" from
    // a store that failed.
    EXPECT_EQ(f.keychain.readOAuth("nobody").value(), std::nullopt);
    EXPECT_EQ(f.keychain.readS3("nothing").value(), std::nullopt);
    ASSERT_TRUE(f.keychain.writeS3("tm-backups", "AK", "SK", "https://e").ok());
    EXPECT_EQ(f.keychain.readS3("tm-backups").value(), (StorageKeys{"AK", "SK", "https://e"}));
    // The row starts with the endpoint, although writeS3 takes it last: endpoint, access key,
    // secret key.
    EXPECT_EQ(f.store->read(KeychainStore::s3Service, "tm-backups").value(), "https://e|AK|SK");
    // The second round deletes a storage row that is already gone, and the sign-in row was not
    // written at all. Deleting has to succeed in both cases so that it can be repeated freely.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(f.keychain.deleteS3("tm-backups").ok());
        EXPECT_TRUE(f.keychain.deleteOAuth("r2:acc:bucket").ok());
    }
    EXPECT_EQ(f.keychain.readS3("tm-backups").value(), std::nullopt);
}

TEST(KeychainStore, Decoding) {
    struct Case {
        const char* name;
        const char* service;
        std::string value;
        // The error status the read must give.
        std::optional<int> status;  // nothing: reads
    };
    // The number of fields must match exactly, four for a sign-in and three for storage, and the
    // bytes must be UTF-8. An expiry that isn't a number is tolerated, so "r|a|soon|s" still
    // reads. An empty storage value fails with status 0 rather than with the decode status.
    const std::vector<Case> cases = {
        {"three sign-in fields", KeychainStore::oauthService, "r|a|0", KeychainError::decode},
        {"five sign-in fields", KeychainStore::oauthService, "r|a|0|s|x", KeychainError::decode},
        {"sign-in not UTF-8", KeychainStore::oauthService, "r\xFF|a|0|s", KeychainError::decode},
        {"expiry not a number", KeychainStore::oauthService, "r|a|soon|s", std::nullopt},
        {"two storage fields", KeychainStore::s3Service, "e|k", KeychainError::decode},
        {"four storage fields", KeychainStore::s3Service, "e|k|s|x", KeychainError::decode},
        {"storage not UTF-8", KeychainStore::s3Service, "e|k\xC3|s", KeychainError::decode},
        {"empty storage value", KeychainStore::s3Service, "", 0},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps the row of one case from being seen by the next.
        Fixture f;
        // Written straight to the store, past the keychain, because the keychain's own writes
        // could not produce these malformed rows.
        ASSERT_TRUE(f.store->write(c.service, "acct", c.value).ok());
        const bool signIn = std::string(c.service) == KeychainStore::oauthService;
        std::optional<int> status;
        if (signIn) {
            auto r = f.keychain.readOAuth("acct");
            if (!r.ok()) {
                status = r.error().status;
            } else {
                // Among the sign-in cases only the unreadable expiry gets here, and it falls back
                // to zero seconds, the same date a grant without an expiry reads back as.
                EXPECT_EQ(r.value()->expiresAt, at(0)) << c.name;
            }
        } else {
            auto r = f.keychain.readS3("acct");
            if (!r.ok()) status = r.error().status;
        }
        EXPECT_EQ(status, c.status) << c.name;
    }
    EXPECT_EQ(KeychainError{-25300}.description(), "KeychainError(-25300)");
}

TEST(KeychainStore, WritesReplaceAndFailuresKeepTheOldRow) {
    Fixture f;
    ASSERT_TRUE(f.keychain.writeS3("dest", "AK1", "SK1", "https://one").ok());
    ASSERT_TRUE(f.keychain.writeS3("dest", "AK2", "SK2", "https://two").ok());
    EXPECT_EQ(f.keychain.readS3("dest").value(), (StorageKeys{"AK2", "SK2", "https://two"}));
    // Two writes to one account must leave a single entry in the folder: the second replaces the
    // first and no leftover file stays beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.tmp / "rows"), {}), 1);

    f.store->failWrites = true;
    const auto failed = f.keychain.writeS3("dest", "AK3", "SK3", "https://three");
    ASSERT_FALSE(failed.ok());
    // The keychain passes on the store's own status unchanged, so a caller can see that it was an
    // I/O failure.
    EXPECT_EQ(failed.error().status, brantel_platform::secret_status::io);
    const OAuthGrant grant{"a", "r", std::nullopt, "", ""};
    EXPECT_FALSE(f.keychain.writeOAuth("acct", grant).ok());
    // Writes work again from here on, so the refusals below must come from the keychain's check of
    // the fields and not from the store.
    f.store->failWrites = false;
    EXPECT_EQ(f.keychain.readS3("dest").value(), (StorageKeys{"AK2", "SK2", "https://two"}));

    // A field holding "|" is refused before anything is written.
    for (const auto& r : {f.keychain.writeS3("dest", "AK|x", "SK", "https://e"),
                          f.keychain.writeS3("dest", "AK", "S|K", "https://e"),
                          f.keychain.writeS3("dest", "AK", "SK", "https://e|"),
                          f.keychain.writeOAuth("new", {"a|b", "r", std::nullopt, "", ""}),
                          f.keychain.writeOAuth("new", {"a", "r|", std::nullopt, "", ""}),
                          f.keychain.writeOAuth("new", {"a", "r", std::nullopt, "s|t", ""})}) {
        // "|" separates the fields of a row and is not escaped. A key such as "AK|x" would turn
        // three fields into four, and the row could no longer be decoded.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status, KeychainError::unstorableValue);
    }
    // The refused writes to "dest" leave the second set of keys in place, and the ones to "new"
    // leave no row at all.
    EXPECT_EQ(f.keychain.readS3("dest").value(), (StorageKeys{"AK2", "SK2", "https://two"}));
    EXPECT_EQ(f.keychain.readOAuth("new").value(), std::nullopt);
}

TEST(KeychainStore, NoDefaultStoreKeepsNothing) {
    KeychainStore keychain;
    const auto r = keychain.readS3("dest");
    ASSERT_FALSE(r.ok());
    // Without a store a read is an error, and one with a status other than notFound, so it can't
    // be mistaken for a row that is merely missing.
    EXPECT_NE(r.error().status, KeychainError::notFound);
    EXPECT_FALSE(keychain.writeS3("dest", "a", "b", "c").ok());
}

TEST(KeychainStore, PartitionList) {
    using brantel_platform::PartitionList::clearForTest;
    using brantel_platform::PartitionList::Record;
    using brantel_platform::PartitionList::recordsForTest;
    brantel_test::TempDir tmp;
    auto store = std::make_shared<FileSecretStore>(tmp / "rows");
    const OAuthGrant grant{"a", "r", std::nullopt, "", ""};
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> bundleTeam;
        // The requests expected after two sign-in writes and one storage write. Each sign-in write
        // adds a record, even for the same account, while the storage write adds none.
        std::vector<Record> expected;
    };
    // A team in the variable wins over the bundle's. An empty variable counts as unset, so the
    // bundle's team is used, and an empty bundle entry counts as no team, so nothing is requested.
    const std::vector<Case> cases = {
        {"variable set",
         "ENVTEAM",
         "BUNDLETEAM",
         {{"acct", "com.brantel.oauth", "teamid:ENVTEAM"},
          {"acct", "com.brantel.oauth", "teamid:ENVTEAM"}}},
        {"neither", std::nullopt, std::nullopt, {}},
        {"variable empty: the bundle's",
         "",
         "BUNDLETEAM",
         {{"acct", "com.brantel.oauth", "teamid:BUNDLETEAM"},
          {"acct", "com.brantel.oauth", "teamid:BUNDLETEAM"}}},
        {"bundle entry empty", std::nullopt, "", {}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string, std::less<>> values;
        // The entry is left out when the case has no team, which keeps "no entry" and "empty
        // entry" apart as two cases.
        if (c.bundleTeam) values["TeamID"] = *c.bundleTeam;
        const MapBundleInfo bundle(values);
        if (c.env) {
            setenv("BRANTEL_TEAM_ID", c.env->c_str(), 1);
        } else {
            unsetenv("BRANTEL_TEAM_ID");
        }
        // The records are shared by the whole process, so they are cleared before each case;
        // otherwise the requests of earlier cases would be counted too.
        clearForTest();
        // Built only after the variable and the bundle are set, so the case holds whether the team
        // is looked up here or at the time of a write.
        KeychainStore keychain(store, store, bundle);
        ASSERT_TRUE(keychain.writeOAuth("acct", grant).ok());
        ASSERT_TRUE(keychain.writeOAuth("acct", grant).ok());
        ASSERT_TRUE(keychain.writeS3("acct", "k", "s", "e").ok());
        EXPECT_EQ(recordsForTest(), c.expected) << c.name;
        // The environment outlives the test, so the variable is removed again before the next case
        // or another test can see it.
        unsetenv("BRANTEL_TEAM_ID");
    }
    clearForTest();
}

TEST(KeychainStore, PartitionListKeepsOnlyTheNewestRequests) {
    namespace PL = brantel_platform::PartitionList;
    PL::clearForTest();
    // Ten times the capacity, so the list has to drop old entries many times over.
    const std::size_t requests = 10 * PL::kRecordsKept;
    for (std::size_t i = 0; i < requests; ++i)
        PL::apply("acct-" + std::to_string(i), "com.brantel.oauth", "teamid:T");
    const auto kept = PL::recordsForTest();
    ASSERT_EQ(kept.size(), PL::kRecordsKept);
    // The oldest kept request comes first. With a capacity of 4, for instance, 40 requests acct-0
    // to acct-39 would leave acct-36 at the front and acct-39 at the back.
    EXPECT_EQ(kept.front().account, "acct-" + std::to_string(requests - PL::kRecordsKept));
    EXPECT_EQ(kept.back().account, "acct-" + std::to_string(requests - 1));
    PL::clearForTest();
}

TEST(SecretServicePeer, KeychainRows) {
    // This test writes to and deletes from a real Secret Service, so it is skipped unless the
    // script has set the stage to "keyring".
    const char* stage = std::getenv("BRANTEL_SECRET_PEER_STAGE");
    if (!stage || std::string(stage) != "keyring")
        GTEST_SKIP() << "run by tests/peer/70-secret-service.sh";
    auto store = std::make_shared<brantel_platform::SecretServiceStore>();
    KeychainStore keychain(store, store);
    const OAuthGrant grant{"access-tok", "refresh-tok", at(1751362200.5), "account:read", "u"};
    ASSERT_TRUE(keychain.writeOAuth("r2:acc:tm-backups", grant).ok());
    ASSERT_TRUE(keychain.writeS3("tm-backups", "AKID", "SECRET", "https://acc.r2.example").ok());
    // secret-tool is a separate program that finds the item by its service and account attributes.
    // This shows that the row is stored under those names and in the same layout as in the file
    // store.
    EXPECT_EQ(
        test::shellCommand(
            "/usr/bin/secret-tool lookup service com.brantel.oauth account r2:acc:tm-backups"),
        "refresh-tok|access-tok|1751362200.5|account:read");
    EXPECT_EQ(test::shellCommand(
                  "/usr/bin/secret-tool lookup service com.brantel.destination account tm-backups"),
              "https://acc.r2.example|AKID|SECRET");
    EXPECT_EQ(keychain.readS3("tm-backups").value(),
              (StorageKeys{"AKID", "SECRET", "https://acc.r2.example"}));
    ASSERT_TRUE(keychain.deleteS3("tm-backups").ok());
    ASSERT_TRUE(keychain.deleteOAuth("r2:acc:tm-backups").ok());
    // Error output is folded into the result, so an empty string means that no item was found and
    // also that the tool reported no problem.
    EXPECT_EQ(
        test::shellCommand("/usr/bin/secret-tool search --all service com.brantel.oauth 2>&1"), "");
    EXPECT_EQ(test::shellCommand(
                  "/usr/bin/secret-tool search --all service com.brantel.destination 2>&1"),
              "");
    EXPECT_EQ(keychain.readOAuth("r2:acc:tm-backups").value(), std::nullopt);
}

}  // namespace
}  // namespace ConnectKit
