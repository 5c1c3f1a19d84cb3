// The update-ready notice over the desktop notification service. Run by run-notices-test on a
// private session bus: with python3-dbusmock's notification daemon (BRANTEL_NOTIFY_MOCK=1), and
// once with no notification service at all (BRANTEL_NOTIFY_MOCK=none).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>
#include <cstdlib>
#include <cstring>

#include "app/runtime/preferences.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/voices.hpp"
#include "platform/desktop/alerts.hpp"
#include "platform/desktop/dbus_notifier.hpp"

namespace brantel_notices_test {
namespace {

using Brantel::UpdateVoice;
using Brantel::Voices::suppressDeliveriesForTesting;

// An unset variable matches no mode, so without the runner script the tests here skip themselves.
bool mockMode(const char* mode) {
    const char* v = std::getenv("BRANTEL_NOTIFY_MOCK");
    return v != nullptr && std::strcmp(v, mode) == 0;
}

// Calls the mock's control interface, not the notification one, and blocks for up to five seconds;
// a failure comes back as an error message in place of a reply.
QDBusMessage mockCall(const char* method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

// One recorded call of the mock: its method and arguments.
struct Call {
    QString method;
    QVariantList args;
};

// Unpacks GetCalls' reply, an array of (time, method, array of variants). D-Bus data is read
// strictly in order, so the time is extracted just to reach the method name, and every begin needs
// its matching end before the next element.
std::vector<Call> calls() {
    const QDBusMessage reply = mockCall("GetCalls");
    std::vector<Call> out;
    if (reply.type() != QDBusMessage::ReplyMessage) return out;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        arg.beginStructure();
        qulonglong time;
        Call c;
        arg >> time >> c.method;
        arg.beginArray();
        while (!arg.atEnd()) {
            QDBusVariant v;
            arg >> v;
            // Unwraps the variant so that tests can compare plain values. Nested containers such
            // as the hints map stay a QDBusArgument and need qdbus_cast.
            c.args << v.variant();
        }
        arg.endArray();
        arg.endStructure();
        out.push_back(c);
    }
    arg.endArray();
    return out;
}

// Leaves out whatever else the client asked of the service, so that counts stand for postings
// alone.
std::vector<Call> notifies() {
    std::vector<Call> out;
    for (auto& c : calls())
        if (c.method == "Notify") out.push_back(c);
    return out;
}

class Notices : public ::testing::Test {
  protected:
    // The mock daemon outlives a single test, so its record is emptied first. The fixture's
    // notifier and alerts then stand in for the process-wide ones.
    void SetUp() override {
        if (!mockMode("1")) GTEST_SKIP() << "no mocked notification service";
        mockCall("ClearCalls");
        Brantel::Voices::setCenterForTesting(&notifier);
        Brantel::Voices::armCategories();
        Brantel::VoiceDelegate::shared().install();
        Brantel::AppRoot::alerts = &alerts;
    }
    // Runs even after a skipped SetUp. The global pointers are reset here because the notifier and
    // alerts they point to die with the fixture right afterwards.
    void TearDown() override {
        Brantel::Voices::setCenterForTesting(nullptr);
        Brantel::AppRoot::alerts = nullptr;
        suppressDeliveriesForTesting = false;
        UpdateVoice::shared().resetForSnapshots();
    }
    // The mock records a call before its reply reaches the notifier, so the record alone does not
    // prove that the id is known. After a first notice the id is already nonzero, so this can't
    // tell whether a second posting was answered.
    bool waitForNotifies(std::size_t n) {
        return QTest::qWaitFor([&] { return notifies().size() >= n && notifier.currentId() != 0; },
                               5000);
    }
    brantel_platform::DBusNotifier notifier;
    brantel_platform::FakeAlerts alerts;
};

TEST_F(Notices, SuppressedDeliveriesMakeNoDBusCallAtAll) {
    suppressDeliveriesForTesting = true;
    Brantel::Voices::updateReady("1.2.3");
    // There is no event to wait for when nothing should happen; the pause gives an unwanted call
    // time to show up.
    QTest::qWait(100);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Notices, TwoPostingsLeaveOneNoticeWithTheLaterText_ExactTexts) {
    Brantel::Voices::updateReady("1.2.3");
    ASSERT_TRUE(waitForNotifies(1));
    const uint first = notifier.currentId();
    Brantel::Voices::updateReady("1.2.4");
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifies().size() == 2; }, 5000));
    // Lets the second reply arrive, and a surplus third call too, before the record is read again.
    QTest::qWait(50);
    const auto posted = notifies();
    ASSERT_EQ(posted.size(), 2u);
    // Notify's arguments are, in order: application name, id to replace, icon, summary, body,
    // actions, hints and timeout. An id to replace of 0 asks for a new notice.
    const QVariantList& a = posted[1].args;
    EXPECT_EQ(a[0].toString(), "Brantel");
    EXPECT_EQ(posted[0].args[1].toUInt(), 0u);
    EXPECT_EQ(a[1].toUInt(), first);  // replaces the first notice
    EXPECT_EQ(a[3].toString(), "Update ready");
    EXPECT_EQ(a[4].toString(), "Brantel 1.2.4 is downloaded. Install and restart when you're ready.");
    // Actions are a flat list of key and label in turn; the key is what ActionInvoked sends back.
    EXPECT_EQ(a[5].toStringList(), (QStringList{"brantel.install-update", "Install and Restart"}));
    const QVariantMap hints = qdbus_cast<QVariantMap>(a[6]);
    EXPECT_TRUE(hints.contains("sound-name"));
    EXPECT_EQ(notifier.currentId(), first);
}

TEST_F(Notices, PostingsBeforeTheFirstIdCameBackWaitForIt_TheLatestReplacesTheFirst) {
    // Three postings in a row, none of them answered yet: the first goes out as a new notice,
    // the latest replaces it once its id is known, the one between is never shown.
    for (const char* version : {"1.2.3", "1.2.4", "1.2.5"})
        notifier.post({Brantel::Voices::kRequest, "Update ready", QString("v") + version,
                       Brantel::Voices::kCategory});
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifies().size() == 2; }, 5000));
    // Had the middle posting merely been delayed, it would arrive as a third call within this
    // pause and fail the count below.
    QTest::qWait(200);
    const auto posted = notifies();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].args[1].toUInt(), 0u);
    EXPECT_EQ(posted[0].args[4].toString(), "v1.2.3");
    EXPECT_EQ(posted[1].args[4].toString(), "v1.2.5");
    ASSERT_NE(notifier.currentId(), 0u);
    EXPECT_EQ(posted[1].args[1].toUInt(), notifier.currentId());  // replaces the first notice
}

TEST_F(Notices, InstallActionAsksOnlyWithAnUpdateReady_DefaultRunsNothing_CompletionAlways) {
    Brantel::Voices::updateReady("1.2.3");
    ASSERT_TRUE(waitForNotifies(1));
    const uint id = notifier.currentId();
    // Has the mock emit ActionInvoked as if the user had pressed a button on the notice; "us" is
    // the signal's signature, an unsigned id and a string key.
    auto invoke = [&](const char* action) {
        mockCall("EmitSignal", {QString("org.freedesktop.Notifications"), QString("ActionInvoked"),
                                QString("us"), QVariantList{id, QString(action)}});
    };
    // No update ready: nothing is asked.
    invoke("brantel.install-update");
    QTest::qWait(100);
    EXPECT_TRUE(alerts.asked.empty());
    // Ready: the install question; "Not Now" keeps it waiting.
    UpdateVoice::shared().apply(UpdateVoice::Event::found("1.2.3"));
    // The callback ignores the choice, as the test looks at the question and the readiness
    // instead.
    UpdateVoice::shared().apply(UpdateVoice::Event::of(UpdateVoice::Event::Kind::readyToInstall),
                                [](brantel_platform::UpdateChoice) {});
    alerts.answers = {1};
    invoke("default");
    QTest::qWait(100);
    EXPECT_TRUE(alerts.asked.empty());
    invoke("brantel.install-update");
    ASSERT_TRUE(QTest::qWaitFor([&] { return alerts.asked.size() == 1; }, 5000));
    EXPECT_EQ(alerts.asked[0].title, "Install update and restart?");
    // Declining leaves the update ready, so the next install action can ask again.
    EXPECT_EQ(UpdateVoice::shared().readiness().kind, UpdateVoice::Readiness::Kind::ready);

    // The delegate's completion runs in every case.
    int completions = 0;
    // Of the three actions below, the install one alone should ask, which takes the number of
    // questions from 1 to 2 while completions reach 3.
    alerts.answers = {1};
    for (const char* action : {"brantel.install-update", "default", ""})
        Brantel::VoiceDelegate::shared().didReceive(action, [&] { ++completions; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions == 3; }, 5000));
    // With the readiness gone, the same install action must still complete, making 4, yet ask
    // nothing: the count of questions stays at 2.
    UpdateVoice::shared().resetForSnapshots();
    Brantel::VoiceDelegate::shared().didReceive("brantel.install-update", [&] { ++completions; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions == 4; }, 5000));
    EXPECT_EQ(alerts.asked.size(), 2u);
}

// A plain test, since the fixture skips in any mode but "1"; it therefore sets and resets the
// notification center itself.
TEST(NoService, NothingPostedAndNoError) {
    if (!mockMode("none")) GTEST_SKIP() << "a notification service may be present";
    brantel_platform::DBusNotifier notifier;
    Brantel::Voices::setCenterForTesting(&notifier);
    // Empty until the callback runs, which keeps "no answer yet" apart from "refused".
    std::optional<bool> granted;
    Brantel::Voices::ensureAuthorized([&](bool g) { granted = g; });
    // Thirty seconds outlasts the usual 25-second D-Bus reply timeout, so a refusal that comes
    // only through a timeout still counts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return granted.has_value(); }, 30000));
    EXPECT_FALSE(*granted);
    Brantel::Voices::updateReady("1.2.3");
    QTest::qWait(200);
    // An id of 0 means that no service accepted a notice.
    EXPECT_EQ(notifier.currentId(), 0u);
    Brantel::Voices::setCenterForTesting(nullptr);
}

}  // namespace
}  // namespace brantel_notices_test
