// One-click connection end to end, run by tests/peer/70-app-connect.sh (BRANTEL_CONNECT_ONECLICK
// set; "keyring" keeps the rows in the Secret Service of its private session): the panel over the
// application's connection port, the real sign-in engine on the redirect listener (127.0.0.1 port
// 18796) with xdg-open running a BROWSER script that fetches the page with curl, the scripted
// HTTPS provider, and the S3 test server over TLS as the bucket, both with certificates of the
// run's own CA, which the kit's HTTP client trusts as its extra anchor. The scripted provider
// mints the key pair the S3 server was started with.
#include "app/connect-ui/manager_connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "app/connect-ui/branch_steps_sheet.hpp"
#include "app/connect-ui/connect_format.hpp"
#include "app/connect-ui/connect_panel_view.hpp"
#include "app/connect/tests/fixed_port/browser_stand_ins.hpp"
#include "app/connect/sigv4.hpp"
#include "app/connect/tests/scripted_provider.hpp"
#include "app/connect/url.hpp"
#include "tests/support/s3rver_process.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "platform/secret_service/secret_service_store.hpp"

namespace BrantelConnect {
namespace {

using ConnectKit::Provider;
namespace M = ConnectPanelMachine;
namespace WM = ConnectKit::ConnectWizardMachine;

// Unset and empty variables both give "", so callers need one test for either, and no string is
// built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A file that cannot be opened gives an empty string and no error.
std::string fileText(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Whether the redirect listener's port can be bound (nobody listens on it).
bool listenerFree() {
    // The port is tried by binding to it and closing the socket again. No listen follows, so the
    // trial itself does not keep the port occupied.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18796);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR lets the bind succeed while old connections on the port are still in TIME_WAIT.
    // On Linux a socket that is still listening makes it fail all the same, and that is the
    // difference this function reports.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// The S3 server accepts this one pair, so both providers must end up handing it out. For
// Cloudflare it is computed from the strings "T1" and "V1"; the DigitalOcean test puts the
// finished pair into its scripted answer.
const ConnectKit::S3Credentials kMinted = ConnectKit::S3Credentials::r2("T1", "V1");

// The scripted provider and the S3 server are started once for the suite. Each test then calls
// make() for a fresh connection port and panel, drives the sheet through its widgets, and checks
// the outcome in the stores, at the S3 server and in the provider's record of requests.
class OneClickEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without the variable nothing is started, and SetUp skips the tests. The later early
        // returns leave the S3 server without a port, which SetUp reports as a failure.
        if (env("BRANTEL_CONNECT_ONECLICK").empty()) return;
        provider_ = new ConnectKit::test::ScriptedProvider;
        if (!provider_->ready()) return;
        // The bucket's certificate, from the provider's CA: the loopback address and the names
        // the storage domains give under .localhost.
        const std::string d = provider_->dir().string();
        const auto made = ConnectKit::test::shellCommand(
            "cd " + d +
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout s3.key -out s3.csr -subj /CN=localhost 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:a1.localhost,"
            "DNS:ams3.localhost\\n' > s3.cnf"
            " && openssl x509 -req -in s3.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out s3.pem -days 2 -extfile s3.cnf 2>/dev/null && echo made");
        if (made != "made") return;
        brantel_test::S3rverOptions tls;
        tls.tls_key = d + "/s3.key";
        tls.tls_cert = d + "/s3.pem";
        // "tm-data" is the existing bucket that the Cloudflare test picks from its list.
        s3_.start("tm-data", kMinted.accessKeyID, kMinted.secretAccessKey, tls);
    }
    static void TearDownTestSuite() {
        s3_.stop();
        // The pointer is null when the suite was skipped, and deleting null does nothing.
        delete provider_;
        provider_ = nullptr;
    }

    void SetUp() override {
        // A skip in SetUp also skips the test body, but TearDown still runs. It then resets empty
        // pointers, which has no effect.
        if (env("BRANTEL_CONNECT_ONECLICK").empty()) GTEST_SKIP() << "run by tests/peer/70-app-connect.sh";
        ASSERT_TRUE(provider_ != nullptr && provider_->ready());
        ASSERT_GT(s3_.port(), 0) << "the S3 server over TLS did not start";
        // The provider outlives the single test, and mints() counts over its recorded requests, so
        // the count of one that the tests expect needs a fresh start.
        provider_->reset();
    }
    // The port and the panel over it; the browser fetches the page, or opens nothing.
    void make(bool browserFetches = true) {
        // Setup is done here and not in SetUp so that a test can script the provider's answers and
        // choose the opener first. The counter gives each test its own state directory.
        state_ = provider_->dir() / ("state-" + std::to_string(++counter_));
        std::filesystem::create_directories(state_);
        std::shared_ptr<brantel_platform::SecretStore> rows;
        if (env("BRANTEL_CONNECT_ONECLICK") == "keyring")
            rows = std::make_shared<brantel_platform::SecretServiceStore>();
        else
            rows = std::make_shared<brantel_platform::FileSecretStore>(state_ / "rows");
        // One store serves both the sign-in rows and the storage-key rows. The fixture keeps the
        // keychain so that expectConnected can read back what the port wrote.
        keychain_ = ConnectKit::KeychainStore(rows, rows);
        ManagerConnections::Options o;
        o.stateDirectory = state_;
        o.keychain = keychain_;
        o.hosts = provider_->hosts();
        // This replaces two entries of the hosts copied on the line above, so it has to come after
        // it. Account and region names are put in front of the domain, as in a1.localhost with the
        // S3 server's port, which leads back to the loopback address.
        o.hosts.r2StorageDomain = o.hosts.spacesDomain = "localhost:" + std::to_string(s3_.port());
        o.http.extraCAFile = provider_->caFile();
        o.signIn = {"cf-client", "do-client"};
        o.buildSecrets = std::make_shared<brantel_platform::FileSecretStore>(state_ / "build");
        const auto browser =
            ConnectKit::test::writeBrowserScript(provider_->dir(), provider_->caFile());
        // The quiet opener records the address and fetches nothing, so no redirect reaches the
        // listener and the sign-in stays waiting.
        auto opener = browserFetches
                          ? ConnectKit::test::xdgOpenOpener(browser, provider_->dir().string())
                          : quiet_.port();
        // The opener is captured by value because the port calls it long after make() has
        // returned.
        o.openURL = [opener](const QString& url) { return opener(url.toStdString()); };
        connections_ = std::make_unique<ManagerConnections>(std::move(o));
        ConnectPanelView::Services s = connections_->panelServices();
        // Replaces the pasteboard among the port's own services, so the test works on the fake
        // one.
        s.pasteboard = &pasteboard_;
        panel_ = std::make_unique<ConnectPanelView>(std::move(s));
        panel_->show();
    }
    void TearDown() override {
        // The panel uses services that come from the port, so it must be destroyed first.
        panel_.reset();
        connections_.reset();
    }

    BranchStepsSheet* open(Provider p) {
        panel_->apply(M::ModalEvent::openSheet(p));
        auto* sheet = qobject_cast<BranchStepsSheet*>(panel_->currentSheet());
        // An ASSERT cannot be used in a function that returns a value, so callers check the
        // pointer again before using it.
        EXPECT_NE(sheet, nullptr);
        return sheet;
    }
    // Waits until the model's phase satisfies the predicate. In the tests the predicate asks
    // as<T>() for one phase type, which gives null for any other.
    static bool waitPhase(BranchStepsSheet* s, const std::function<bool(const WM::Phase&)>& ok) {
        const bool reached = QTest::qWaitFor([&] { return ok(s->model().phase()); }, 30000);
        // The phase belongs to the model. This extra turn of the event loop lets the sheet catch
        // up, so that the caller's findChild meets the widgets of the new phase.
        QCoreApplication::processEvents();
        return reached;
    }
    static void consent(BranchStepsSheet* s) {
        // The question may not be up yet when the sheet opens, and the confirm button is of use
        // only once the sheet is asking.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s->asking(); }, 10000));
        s->findChild<QPushButton*>("consent-confirm")->click();
    }
    static void choose(BranchStepsSheet* s, const char* picker, int index) {
        auto* combo = s->findChild<QComboBox*>(picker);
        ASSERT_NE(combo, nullptr) << picker;
        ASSERT_GT(combo->count(), index);
        combo->setCurrentIndex(index);
        // Qt emits activated when a user picks an entry, not when setCurrentIndex is called, so
        // the signal is sent by hand to stand for the user's choice.
        emit combo->activated(index);
        QCoreApplication::processEvents();
    }
    // The connection as stored: the account, its keys in the store and nowhere else.
    void expectConnected(BranchStepsSheet* sheet, const std::string& provider,
                         const std::string& bucket) {
        // An ASSERT in here ends this helper but not the calling test, which goes on to its
        // remaining checks.
        auto* verified = sheet->findChild<QLabel*>("verified");
        ASSERT_NE(verified, nullptr);
        EXPECT_EQ(verified->text(), QStringLiteral("Connected. Key %1 verified.")
                                        .arg(ConnectFormat::shortKey(
                                            QString::fromStdString(kMinted.accessKeyID))));
        const auto accounts = connections_->manager().state().accounts;
        ASSERT_EQ(accounts.size(), 1u);
        EXPECT_EQ(accounts[0].provider, provider);
        EXPECT_EQ(accounts[0].bucket, bucket);
        // rfind with position 0 tests for a prefix: "r2:tm-data" gives 0 for "r2:", and a name
        // that begins otherwise gives npos.
        EXPECT_EQ(accounts[0].keychainAccount.rfind(provider + ":", 0), 0u)
            << accounts[0].keychainAccount;
        // The storage-key row is named by the bucket's destination; the sign-in row by the account.
        auto keys = keychain_.readS3(ConnectKit::ConnectionManager::destinationID(
            Provider::fromRaw(provider), bucket));
        ASSERT_TRUE(keys.ok());
        // A read can succeed and still find no row, so success and presence are checked one after
        // the other.
        ASSERT_TRUE(keys.value().has_value());
        EXPECT_EQ(keys.value()->accessKeyID, kMinted.accessKeyID);
        auto grant = keychain_.readOAuth(accounts[0].keychainAccount);
        ASSERT_TRUE(grant.ok());
        EXPECT_TRUE(grant.value().has_value());
        // The secret belongs in the keychain row and in the queued event checked below, and must
        // not appear in the state file.
        EXPECT_EQ(fileText(state_ / "connect-state.json").find(kMinted.secretAccessKey),
                  std::string::npos);
        // One finished run queued for the application, with the keys for the daemon.
        const auto events = connections_->consumeConnectEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].c, BrantelRuntime::ConnectEvent::Case::runCompleted);
        EXPECT_EQ(events[0].run.bucket, bucket);
        EXPECT_EQ(events[0].run.secretAccessKey, kMinted.secretAccessKey);
    }
    // The bucket's object keys at the S3 server.
    std::string listing(const std::string& bucket) {
        // Asks the S3 server itself, signed with the minted pair. Failures come back as short
        // texts that contain neither "ListBucketResult" nor "<Key>". Callers must therefore look
        // for the first before they take the absence of the second as an empty bucket.
        const auto url = ConnectKit::Url::parse("https://127.0.0.1:" + std::to_string(s3_.port()) +
                                                "/" + bucket + "?list-type=2");
        if (!url) return "no address";
        const auto signed_ = ConnectKit::SigV4{"us-east-1", "s3"}.sign(
            *url, "GET", "", kMinted.accessKeyID, kMinted.secretAccessKey,
            std::chrono::system_clock::now());
        // The signature covers the address and the headers, so the request has to be sent with
        // those the signer returned.
        auto answer = connections_->http().send({"GET", signed_.url, signed_.headers, {}});
        if (!answer.ok() || answer.value().status != 200) return "no listing";
        return answer.value().body;
    }
    // Counts the POST requests whose path ends in the suffix, so a caller need not spell out what
    // comes before it, such as an account.
    int mints(const std::string& suffix) {
        int n = 0;
        for (const auto& r : provider_->requests())
            if (r["method"] == "POST" && r["path"].get<std::string>().ends_with(suffix)) ++n;
        return n;
    }
    void expectNoProblems() {
        for (const auto& r : provider_->requests())
            EXPECT_TRUE(r["problems"].empty()) << r.dump();
    }

    // A pointer, so that the provider is created in SetUpTestSuite and only when the variable is
    // set, not when the program loads.
    static inline ConnectKit::test::ScriptedProvider* provider_ = nullptr;
    static inline brantel_test::S3rverProcess s3_;
    static inline int counter_ = 0;
    std::filesystem::path state_;
    ConnectKit::KeychainStore keychain_;
    brantel_platform::FakePasteboard pasteboard_;
    // The opener made from this object is held by the port, so it is declared before connections_
    // and outlives it.
    ConnectKit::test::RecordingOpener quiet_;
    std::unique_ptr<ManagerConnections> connections_;
    std::unique_ptr<ConnectPanelView> panel_;
};

TEST_F(OneClickEndToEnd, CloudflareTwoAccountsExistingBucket) {
    // Two accounts make the sheet stop and ask; the answer must be in place before the sign-in
    // requests the list.
    provider_->answer("GET /client/v4/accounts", 200,
                      {{"success", true},
                       {"result", {{{"id", "A1"}, {"name", "Studio"}}, {{"id", "A2"}, {"name", "Home"}}}}});
    make();
    auto* sheet = open(Provider::r2);
    ASSERT_NE(sheet, nullptr);
    consent(sheet);
    ASSERT_TRUE(waitPhase(sheet, [](const WM::Phase& p) { return p.as<WM::phase::PickAccount>() != nullptr; }))
        << "no account list; the sign-in ended in another phase";
    // "Studio" is the first account in the answer but has index 1 in the picker, since an entry
    // stands before the accounts. The bucket picker below is indexed the same way.
    choose(sheet, "accounts", 1);  // "Studio"
    sheet->findChild<QPushButton*>("continue-account")->click();
    ASSERT_TRUE(waitPhase(sheet, [](const WM::Phase& p) { return p.as<WM::phase::PickBucket>() != nullptr; }));
    choose(sheet, "buckets", 1);  // "tm-data"
    sheet->findChild<QPushButton*>("continue-bucket")->click();
    ASSERT_TRUE(waitPhase(sheet, [](const WM::Phase& p) { return p.as<WM::phase::Done>() != nullptr; }))
        << sheet->model().errorText().value_or(QString()).toStdString();
    // A step without a widget passes; one that is shown must be marked done.
    for (int row = 1; row <= 4; ++row)
        EXPECT_TRUE(sheet->findChild<QWidget*>(QStringLiteral("step-%1").arg(row)) == nullptr ||
                    sheet->findChild<QWidget*>(QStringLiteral("step-%1").arg(row))->property("done").toBool())
            << row;
    expectConnected(sheet, "r2", "tm-data");
    // The probe's test file was swept.
    const std::string objects = listing("tm-data");
    EXPECT_NE(objects.find("ListBucketResult"), std::string::npos) << objects;
    EXPECT_EQ(objects.find("<Key>"), std::string::npos) << objects;
    // One run must create one token; a second would leave an extra key at the provider.
    EXPECT_EQ(mints("/tokens"), 1);
    expectNoProblems();
}

TEST_F(OneClickEndToEnd, DigitalOceanOneTeamNewBucket) {
    // The answer must carry the pair the S3 server was started with, or the probe after it would
    // be refused.
    provider_->answer("POST /v2/spaces/keys", 201,
                      {{"key", {{"access_key", kMinted.accessKeyID},
                                {"secret_key", kMinted.secretAccessKey}}}});
    make();
    auto* sheet = open(Provider::digitalocean);
    ASSERT_NE(sheet, nullptr);
    consent(sheet);
    // The one team is taken by itself: the bucket list follows.
    ASSERT_TRUE(waitPhase(sheet, [](const WM::Phase& p) { return p.as<WM::phase::PickBucket>() != nullptr; }))
        << sheet->model().errorText().value_or(QString()).toStdString();
    sheet->findChild<QCheckBox*>("make-new")->setChecked(true);
    // The region becomes part of the storage host, and ams3 is the one region named in the test
    // certificate.
    sheet->model().setNewBucketRegion("ams3");
    QCoreApplication::processEvents();
    // The name is proposed by the model, so it is read before the click and then used to find the
    // account, the key row and the bucket.
    const std::string bucket = sheet->model().newBucketName();
    ASSERT_EQ(bucket.rfind("brantel-", 0), 0u) << bucket;
    sheet->findChild<QPushButton*>("continue-bucket")->click();
    ASSERT_TRUE(waitPhase(sheet, [](const WM::Phase& p) { return p.as<WM::phase::Done>() != nullptr; }))
        << sheet->model().errorText().value_or(QString()).toStdString();
    expectConnected(sheet, "digitalocean", bucket);
    // The new bucket is at the S3 server, without the probe's test file.
    const std::string objects = listing(bucket);
    // A bucket that was not created would make listing() return "no listing", which fails here.
    EXPECT_NE(objects.find("ListBucketResult"), std::string::npos) << objects;
    EXPECT_EQ(objects.find("<Key>"), std::string::npos) << objects;
    EXPECT_EQ(mints("/v2/spaces/keys"), 1);
    expectNoProblems();
}

TEST_F(OneClickEndToEnd, CancelWhileTheBrowserIsAwaitedFreesTheListener) {
    // A browser that opens nothing: the sign-in waits on its listener.
    make(false);
    auto* sheet = open(Provider::r2);
    ASSERT_NE(sheet, nullptr);
    consent(sheet);
    // The opener being called shows that the sign-in has got as far as the browser. Cancelling
    // sooner could find the port free simply because nothing had bound it yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !quiet_.addresses().empty(); }, 10000));
    EXPECT_FALSE(listenerFree());
    sheet->findChild<QPushButton*>("cancel")->click();
    EXPECT_EQ(panel_->currentSheet(), nullptr);
    // The sheet is gone as soon as the click returns, but the listener may close a little later,
    // so the port is polled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listenerFree(); }, 10000));
    // A cancelled sign-in must leave no account behind.
    EXPECT_TRUE(connections_->manager().state().accounts.empty());
}

}  // namespace
}  // namespace BrantelConnect
