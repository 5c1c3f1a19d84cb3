// Secret rows: one behaviour test run against the file store and, inside the private session of
// tests/peer/70-secret-service.sh, against the Secret Service, with secret-tool as an independent
// client; and the build secrets read from a store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "app/connect/build_secrets.hpp"
#include "app/connect/tests/shell_command.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "platform/secret_service/secret_service_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

namespace fs = std::filesystem;
using brantel_platform::FileSecretStore;
using brantel_platform::SecretServiceStore;
using brantel_platform::SecretStore;
namespace secret_status = brantel_platform::secret_status;

// Checks that secret stores keep, replace, separate and remove rows alike, and that BuildSecrets
// picks its values from the right source. exerciseStore holds the shared behaviour and takes any
// SecretStore; the file store runs it in a temporary folder, and the Secret Service store runs it
// only when the environment names the peer stage. The BuildSecrets tests use a bundle map,
// environment variables and small stores. Rows are removed again after use, because later counts
// in the same store depend on it.
constexpr const char* kService = "com.brantel.test";

// The behaviour every store shares.
void exerciseStore(SecretStore& store) {
    const std::string account = "row-a";
    // A row that was never written must give not_found, not some other error. The store must
    // therefore hold none of these rows on entry.
    auto missing = store.read(kService, account);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found());

    ASSERT_TRUE(store.write(kService, account, "first secret").ok());
    EXPECT_EQ(store.read(kService, account).value(), "first secret");
    // A second write to the same service and account replaces the value instead of failing or
    // adding a row.
    ASSERT_TRUE(store.write(kService, account, "second|secret").ok());
    EXPECT_EQ(store.read(kService, account).value(), "second|secret");

    // Rows are told apart by service and account; bytes are kept as they are.
    const std::string binary("\xFF\x00\xFEz", 4);
    // The value is the four bytes FF 00 FE and z. Its explicit length is needed, since a string
    // built from the literal alone would end at the zero byte and hold just FF.
    ASSERT_TRUE(store.write(kService, "row-b", binary).ok());
    // Same account under another service: if rows were keyed by account alone, this write would
    // overwrite "second|secret".
    ASSERT_TRUE(store.write("com.brantel.other", account, "other service").ok());
    EXPECT_EQ(store.read(kService, "row-b").value(), binary);
    EXPECT_EQ(store.read(kService, account).value(), "second|secret");

    ASSERT_TRUE(store.remove(kService, account).ok());
    EXPECT_TRUE(store.read(kService, account).error().not_found());
    // Removing a row twice reports not_found, so a caller can tell that there was nothing to
    // remove.
    EXPECT_TRUE(store.remove(kService, account).error().not_found());
    EXPECT_EQ(store.read("com.brantel.other", account).value(), "other service");
    // Clears the remaining rows. The file store's test counts files afterwards and expects none
    // from here.
    ASSERT_TRUE(store.remove(kService, "row-b").ok());
    ASSERT_TRUE(store.remove("com.brantel.other", account).ok());
}

TEST(FileSecretStore, Behaviour) {
    brantel_test::TempDir tmp;
    FileSecretStore store(tmp / "secrets");
    exerciseStore(store);
    // An account name that would climb out of the folder if it were used as a path.
    ASSERT_TRUE(store.write(kService, "../../escape", "x").ok());
    struct stat st {};
    ASSERT_EQ(stat((tmp / "secrets").c_str(), &st), 0);
    // The mask drops the file type bits, leaving 0700: the owner alone may enter or list the
    // folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    size_t rows = 0;
    for (const auto& e : fs::directory_iterator(tmp / "secrets")) {
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        // Each row's file is readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ++rows;
    }
    // Exactly one file, the row with the climbing name, which shows that it was stored inside the
    // folder and that the shared test left nothing.
    EXPECT_EQ(rows, 1u);
    EXPECT_FALSE(fs::exists(tmp / "escape"));
}

// A store that cannot be reached.
class UnreachableStore final : public SecretStore {
  public:
    // Fails with not_available rather than not_found, so a caller can be tested against a store
    // that is down as opposed to one that lacks the row.
    brantel_engine::Result<std::string, brantel_platform::SecretError> read(
        std::string_view, std::string_view) override {
        return brantel_engine::Err{
            brantel_platform::SecretError{secret_status::not_available, "x"}};
    }
    brantel_engine::Result<void, brantel_platform::SecretError> write(std::string_view,
                                                                      std::string_view,
                                                                      std::string_view) override {
        return brantel_engine::Err{
            brantel_platform::SecretError{secret_status::not_available, "x"}};
    }
    brantel_engine::Result<void, brantel_platform::SecretError> remove(std::string_view,
                                                                       std::string_view) override {
        return brantel_engine::Err{
            brantel_platform::SecretError{secret_status::not_available, "x"}};
    }
};

TEST(BuildSecrets, ClientIdentifiers) {
    using brantel_platform::MapBundleInfo;
    // An absent optional means no entry at all, which differs from an entry that is empty.
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> env;
        std::string expected;
    };
    // The bundle decides as soon as it has an entry, even an empty one: "" with env-id in the
    // environment gives "". The environment counts only when the entry is missing, and with
    // neither the result is an empty string.
    const std::vector<Case> cases = {
        {"bundle empty wins over the environment", "", "env-id", ""},
        {"bundle value", "bundle-id", "env-id", "bundle-id"},
        {"no bundle entry: the environment", std::nullopt, "env-id", "env-id"},
        {"neither", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Both identifiers must follow the same rule, so each case runs once per key.
        for (const char* key : {"BRANTEL_CF_CLIENT_ID", "BRANTEL_DO_CLIENT_ID"}) {
            std::map<std::string, std::string, std::less<>> values;
            if (c.bundle) values[key] = *c.bundle;
            const MapBundleInfo bundle(values);
            if (c.env) {
                setenv(key, c.env->c_str(), 1);
            } else {
                // A value inherited from the shell that runs the tests would otherwise spoil the
                // cases without an environment entry.
                unsetenv(key);
            }
            // The key is turned into a std::string because comparing two char pointers would
            // compare addresses.
            const std::string got = std::string(key) == "BRANTEL_CF_CLIENT_ID"
                                        ? BuildSecrets::cloudflareClientID(bundle)
                                        : BuildSecrets::digitaloceanClientID(bundle);
            EXPECT_EQ(got, c.expected) << c.name << " / " << key;
            // The environment belongs to the whole process, so the entry is taken out before the
            // next test.
            unsetenv(key);
        }
    }
}

TEST(BuildSecrets, ClientSecret) {
    brantel_test::TempDir tmp;
    FileSecretStore store(tmp / "secrets");
    EXPECT_EQ(BuildSecrets::digitaloceanClientSecret(store), std::nullopt);
    ASSERT_TRUE(
        store.write("com.brantel.buildconfig", "digitalocean-client-secret", "s3cr\xC3\xA9t").ok());
    // C3 A9 is é in UTF-8, so a secret beyond ASCII comes back unchanged.
    EXPECT_EQ(BuildSecrets::digitaloceanClientSecret(store), "s3cr\xC3\xA9t");
    // C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF next, but "(" is 28. The
    // row exists, yet its text is invalid and the secret counts as absent.
    ASSERT_TRUE(store.write("com.brantel.buildconfig", "digitalocean-client-secret", "\xC3(").ok());
    EXPECT_EQ(BuildSecrets::digitaloceanClientSecret(store), std::nullopt);
    UnreachableStore unreachable;
    // An unreachable store gives the same empty result as a missing row; the caller sees no error.
    EXPECT_EQ(BuildSecrets::digitaloceanClientSecret(unreachable), std::nullopt);
}

// Peer stages, run by tests/peer/70-secret-service.sh inside a private D-Bus session.

bool atStage(const char* stage) {
    // The variable is usually unset, and building a std::string from a null pointer is undefined,
    // so the null check has to come first.
    const char* s = std::getenv("BRANTEL_SECRET_PEER_STAGE");
    return s != nullptr && std::string(s) == stage;
}

// The arguments become part of a shell line, so they may hold redirections such as 2>&1 but need
// quoting for special characters. The input is for the store command, which takes the secret from
// standard input and not from its arguments.
std::optional<std::string> secretTool(const std::string& args, const std::string* input = nullptr) {
    return test::shellCommand("/usr/bin/secret-tool " + args, input);
}

TEST(SecretServicePeer, Keyring) {
    if (!atStage("keyring")) GTEST_SKIP() << "run by tests/peer/70-secret-service.sh";
    SecretServiceStore store;
    exerciseStore(store);

    // What we write, secret-tool reads; what secret-tool writes, we read.
    ASSERT_TRUE(store.write(kService, "cross", "written by us").ok());
    // Finding the row by these two attributes shows that the store labels its items with the names
    // service and account, which other clients can search for.
    EXPECT_EQ(secretTool("lookup service com.brantel.test account cross"), "written by us");
    const std::string theirs = "written by secret-tool";
    ASSERT_TRUE(secretTool("store --label=peer service com.brantel.test account tool", &theirs));
    EXPECT_EQ(store.read(kService, "tool").value(), theirs);

    // Replacing, also a row that secret-tool made, leaves one item.
    ASSERT_TRUE(store.write(kService, "tool", "replaced").ok());
    ASSERT_TRUE(store.write(kService, "tool", "replaced again").ok());
    // Both output streams are merged so that the item headers are counted whichever stream they
    // are printed on.
    const auto items = secretTool("search --all service com.brantel.test account tool 2>&1");
    ASSERT_TRUE(items);
    size_t count = 0;
    // Each item starts with a line opening in "[". The loop finds those after a newline, and the
    // check below adds one at the very start of the output: "[a]\n...\n[b]" gives 1 + 1 = 2.
    // Moving at forward by one keeps the search from finding the same place again.
    for (size_t at = 0; (at = items->find("\n[", at)) != std::string::npos; ++at) ++count;
    if (items->rfind("[", 0) == 0) ++count;
    EXPECT_EQ(count, 1u) << *items;
    EXPECT_EQ(secretTool("lookup service com.brantel.test account tool"), "replaced again");

    // The build's client secret row as it would be provisioned.
    const std::string clientSecret = "do-client-secret";
    ASSERT_TRUE(secretTool(
        "store --label=build service com.brantel.buildconfig account digitalocean-client-secret",
        &clientSecret));
    EXPECT_EQ(BuildSecrets::digitaloceanClientSecret(store), clientSecret);
    EXPECT_TRUE(store.remove("com.brantel.buildconfig", "digitalocean-client-secret").ok());
    // Once the row is removed the secret is gone at once, so no earlier value is being held on to.
    EXPECT_EQ(BuildSecrets::digitaloceanClientSecret(store), std::nullopt);
    // Leaves the keyring without this test's rows.
    EXPECT_TRUE(store.remove(kService, "cross").ok());
    EXPECT_TRUE(store.remove(kService, "tool").ok());
}

TEST(SecretServicePeer, NoService) {
    if (!atStage("no-service")) GTEST_SKIP() << "run by tests/peer/70-secret-service.sh";
    SecretServiceStore store;
    const auto read = store.read(kService, "row");
    const auto write = store.write(kService, "row", "secret");
    const auto remove = store.remove(kService, "row");
    // A success is mapped to 0, so the two checks below cover all three calls: none may succeed,
    // and none may claim not_found, which would tell a caller that the service was asked and had
    // no such row.
    for (const int status :
         {read.ok() ? 0 : read.error().status, write.ok() ? 0 : write.error().status,
          remove.ok() ? 0 : remove.error().status}) {
        EXPECT_NE(status, 0);
        EXPECT_NE(status, secret_status::not_found);
    }
    // The error text must not quote the value that was being written. Searching for the word with
    // a closing quote still lets a message use "secret" in an ordinary sentence.
    EXPECT_EQ(write.error().text.find("secret\""), std::string::npos);
    EXPECT_EQ(BuildSecrets::digitaloceanClientSecret(store), std::nullopt);
    // Nothing was kept anywhere instead: the home folder stays empty.
    const char* home = std::getenv("HOME");
    // Has to stop the test here, because the iterator below needs a real path.
    ASSERT_NE(home, nullptr);
    for (const auto& e : fs::recursive_directory_iterator(home)) {
        // Only regular files count as a failure; an empty folder made along the way is allowed.
        if (e.is_regular_file()) ADD_FAILURE() << "file under HOME: " << e.path();
    }
}

}  // namespace
}  // namespace ConnectKit
