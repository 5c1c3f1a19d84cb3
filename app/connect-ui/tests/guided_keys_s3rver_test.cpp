// Access keys end to end: the form model's own probe, sweep and commit against a real S3 server
// that checks signatures (@20minutes/s3rver on 127.0.0.1) and a real connection manager whose
// keychain rows live in file-backed stores.
#include "app/connect-ui/guided_keys_model.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/connect-ui/connect_panel_view.hpp"
#include "app/connect-ui/guided_keys_sheet.hpp"
#include "app/connect/keychain_store.hpp"
#include "app/connect/tests/switchable_secret_store.hpp"
#include "tests/support/s3rver_process.hpp"

namespace BrantelConnect {
namespace {

// These three values start the server and also fill the form, so a run with all three matches, and
// a failing case differs from it in a single field.
constexpr const char* kKeyID = "CONNECTUIKEYID";
constexpr const char* kSecret = "connect/ui+Secret0123456789";
constexpr const char* kBucket = "connect-ui";

using ProbeKind = ConnectKit::GuidedKeysMachine::ProbeState::Kind;
using SaveKind = ConnectKit::GuidedKeysMachine::SaveState::Kind;

// The suite shares one S3 server, while each test gets its own directory, stores and connection
// manager. A test therefore begins with no accounts, but objects left in the bucket would be seen
// by the next one.
class GuidedKeysS3rver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_.start(kBucket, kKeyID, kSecret); }
    static void TearDownTestSuite() { server_.stop(); }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a server that did not
        // start is reported here and not as a refused probe.
        ASSERT_GT(server_.port(), 0) << "scripts/s3rver-start printed no port (scripts/setup?)";
        // The call is static, so what it resets belongs to the process and not to this fixture's
        // manager. It has to be repeated for each test.
        ConnectKit::S3Probe::resetFlight();
        const char* root = std::getenv("BRANTEL_QT_TEST_ROOT");
        // The counter is raised before use, so the first test works in keys-1 and the second in
        // keys-2, and neither loads the other's state.
        dir_ = std::filesystem::path(root != nullptr ? root : "/tmp") /
               ("keys-" + std::to_string(++counter_));
        std::filesystem::create_directories(dir_);
        // Sign-in rows and storage-key rows get separate stores, so that a test can make writes to
        // one of them fail and leave the other working.
        signIn_ = std::make_shared<ConnectKit::test::SwitchableStore>(dir_ / "signin");
        storage_ = std::make_shared<ConnectKit::test::SwitchableStore>(dir_ / "storage");
        ConnectKit::ConnectionManager::Options o;
        o.keychain = ConnectKit::KeychainStore(signIn_, storage_);
        // The manager keeps working with this address, so http_ is declared before manager_ and is
        // destroyed after it.
        o.http = &http_;
        manager_ = std::make_unique<ConnectKit::ConnectionManager>(dir_ / "state", std::move(o));
    }

    // Fills in the form and runs one verification to its end. The ASSERT leaves this helper alone,
    // so after a timeout the caller still goes on to its own checks.
    void verify(GuidedKeysModel& m, const std::string& endpoint, const std::string& bucket,
                const std::string& secret) {
        m.setEndpoint(endpoint);
        m.edit(GuidedKeysModel::Field::bucket, bucket);
        m.edit(GuidedKeysModel::Field::accessKey, kKeyID);
        m.edit(GuidedKeysModel::Field::secretKey, secret);
        BrantelRuntime::spawn(m.verifyAndSave());
        // The wait runs the event loop, which lets the spawned work proceed. It relies on the
        // verification being under way when spawn returns; otherwise the condition would hold at
        // once and the checks would see an untouched form.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m.verifying(); }, 30000));
    }
    // A missing file gives an empty string, so a search that expects to find nothing also succeeds
    // when no state was written.
    std::string stateFile() const {
        std::ifstream in(dir_ / "state" / "connect-state.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static inline brantel_test::S3rverProcess server_;
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::shared_ptr<ConnectKit::test::SwitchableStore> signIn_, storage_;
    ConnectKit::Http http_;
    std::unique_ptr<ConnectKit::ConnectionManager> manager_;
    brantel_platform::FakePasteboard pasteboard_;
};

TEST_F(GuidedKeysS3rver, RightKeysConnect) {
    GuidedKeysModel m(ConnectKit::Provider::minio, *manager_, http_, pasteboard_);
    verify(m, server_.endpoint(), kBucket, kSecret);
    EXPECT_EQ(m.state().probe,
              ConnectKit::GuidedKeysMachine::ProbeState::ok(
                  "Verified \u2014 the test file round-tripped byte for byte."));
    EXPECT_EQ(m.state().save.kind, SaveKind::saved);
    const auto accounts = manager_->state().accounts;
    ASSERT_EQ(accounts.size(), 1u);
    // The account name is the provider, a colon and the bucket, here "minio:connect-ui".
    EXPECT_EQ(accounts[0].keychainAccount, std::string("minio:") + kBucket);
    const std::string state = stateFile();
    EXPECT_EQ(state.find(kSecret), std::string::npos);  // the secret is not in the state file
    // The pasteboard belongs to this test's fixture, so the count covers this one verification.
    EXPECT_EQ(pasteboard_.clears(), 1);
}

TEST_F(GuidedKeysS3rver, FailuresStoreNothing) {
    struct Case {
        std::string endpoint, bucket, secret, reason;
    };
    // Each case spoils one input and keeps the other two right: first the secret, then the bucket,
    // then the endpoint. The message can then be traced to that input.
    const Case cases[] = {
        {server_.endpoint(), kBucket, "wrong-secret",
         "The keys were refused \u2014 check they're pasted whole, then try again."},
        {server_.endpoint(), "no-such-bucket", kSecret,
         "Connected, but Brantel can't reach the bucket \u2014 check the bucket's name, then try "
         "again."},
        {"http://127.0.0.1:1", kBucket, kSecret,
         "Couldn't reach the storage \u2014 check your internet connection, then try again."},
    };
    for (const auto& c : cases) {
        // The model is new for each case, so no probe result carries over. The manager is shared
        // by the three cases, so an account stored by one would also fail the checks of those
        // after it.
        GuidedKeysModel m(ConnectKit::Provider::other, *manager_, http_, pasteboard_);
        verify(m, c.endpoint, c.bucket, c.secret);
        EXPECT_EQ(m.state().probe.kind, ProbeKind::failed) << c.bucket;
        EXPECT_EQ(m.state().probe.text, c.reason);
        EXPECT_TRUE(manager_->state().accounts.empty());
    }
    // The pattern matches the start of an accounts array that holds an object. An empty array,
    // written as "accounts":[], does not match.
    EXPECT_EQ(stateFile().find("accounts\":[{"), std::string::npos);
}

TEST_F(GuidedKeysS3rver, FailedCommitShowsTheProbeLineAndConnect) {
    storage_->failWrites = 1;  // the storage-key row cannot be written
    GuidedKeysModel m(ConnectKit::Provider::other, *manager_, http_, pasteboard_);
    verify(m, server_.endpoint(), kBucket, kSecret);
    // The probe and the save have separate results: the keys were proved, and storing them failed.
    // No account may be listed without its key row.
    EXPECT_EQ(m.state().probe.kind, ProbeKind::ok);
    EXPECT_EQ(m.state().save.kind, SaveKind::failed);
    EXPECT_TRUE(manager_->state().accounts.empty());
}

// Closing the sheet does not cancel a verification already running: the keys it proves are
// committed, and the model goes once the verification has ended.
TEST_F(GuidedKeysS3rver, DismissedDuringTheProbeStillCommits) {
    ConnectPanelView::Services services;
    services.manager = manager_.get();
    services.http = &http_;
    services.pasteboard = &pasteboard_;
    ConnectPanelView panel(services);
    panel.show();
    panel.apply(ConnectPanelMachine::ModalEvent::openKeySheet(ConnectKit::Provider::minio));
    // A QPointer turns null when its object is destroyed, which is how the test sees the sheet go
    // and, later and separately, the model.
    QPointer<GuidedKeysSheet> sheet = qobject_cast<GuidedKeysSheet*>(panel.currentSheet());
    ASSERT_NE(sheet, nullptr);
    QPointer<GuidedKeysModel> model = &sheet->model();
    model->setEndpoint(server_.endpoint());
    model->edit(GuidedKeysModel::Field::bucket, kBucket);
    model->edit(GuidedKeysModel::Field::accessKey, kKeyID);
    model->edit(GuidedKeysModel::Field::secretKey, kSecret);
    // The connect button's action (the test server speaks plain HTTP, which the form refuses).
    BrantelRuntime::spawn(model->verifyAndSave());
    // The probe must still be unanswered here, or the dismissal below would come after the work it
    // is meant to interrupt.
    ASSERT_EQ(model->state().probe.kind, ProbeKind::running);

    // Escape is the sheet's Cancel; the panel drops the sheet before the probe answers.
    sheet->field("bucket")->setFocus();
    QTest::keyClick(sheet->field("bucket"), Qt::Key_Escape);
    // Delivers the pending deleteLater calls at once, and no other kind of posted event, so the
    // sheet is gone before the test waits for the probe.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(sheet.isNull());
    EXPECT_EQ(panel.currentSheet(), nullptr);
    ASSERT_FALSE(model.isNull());
    EXPECT_TRUE(model->verifying());

    // The wait watches the manager and not the model, because the model may be deleted while the
    // event loop runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager_->state().accounts.empty(); }, 30000));
    const auto accounts = manager_->state().accounts;
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].keychainAccount, std::string("minio:") + kBucket);
    EXPECT_NE(stateFile().find(std::string("minio:") + kBucket), std::string::npos);
    // The storage-key row, under the destination's id.
    auto row = storage_->read(
        ConnectKit::KeychainStore::s3Service,
        ConnectKit::ConnectionManager::destinationID(ConnectKit::Provider::minio, kBucket));
    ASSERT_TRUE(row.ok()) << row.error().text;
    // Reading the store directly shows the row's layout: endpoint, key ID and secret joined by
    // "|".
    EXPECT_EQ(*row, server_.endpoint() + "|" + kKeyID + "|" + kSecret);
    // The model ends with the verification.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.isNull(); }, 5000));
}

}  // namespace
}  // namespace BrantelConnect
