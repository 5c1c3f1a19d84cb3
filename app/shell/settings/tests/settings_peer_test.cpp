// The settings window against the real daemon, driven stage by stage by
// tests/peer/70-app-settings.sh (skipped unless BRANTEL_SETTINGS_PEER_STAGE names a stage). The
// script passes the control port (and a counting relay in front of it), the commands that stop
// and start the supervised daemon, the S3 test server's bucket and a folder for screenshots.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <fstream>
#include <iterator>
#include <regex>

#include "app/kit/byte_format.hpp"
#include "app/kit/control_client.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/settings_strings.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/settings/settings_window.hpp"
#include "app/shell/settings/status_banner.hpp"
#include "app/shell/tests/recording_connections.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::DaemonReadings;
using Brantel::SettingsTab;

std::string env(const char* name) { return peerEnv(name); }
bool stage(const char* name) { return env("BRANTEL_SETTINGS_PEER_STAGE") == name; }

brantel_platform::FakeDesktopSettings& appearance() {
    static brantel_platform::FakeDesktopSettings* fake = [] {
        auto* f = new brantel_platform::FakeDesktopSettings;
        f->setColorScheme(brantel_platform::ColorScheme::light);
        brantel_platform::installProcessDesktopSettings(f);
        return f;
    }();
    return *fake;
}

// The text of the label NAME under ROOT (the whole text of a line cut in its middle).
QString labelIn(QWidget* root, const char* name) {
    auto* w = root ? root->findChild<QWidget*>(name) : nullptr;
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return w ? w->accessibleName() : QString();
}

class SettingsPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("BRANTEL_SETTINGS_PEER_STAGE").empty())
            GTEST_SKIP() << "run by 70-app-settings.sh";
        appearance();
        const bool relayed = !env("BRANTEL_SETTINGS_PEER_RELAY_PORT").empty() && stage("budget");
        BrantelKit::ControlClient client(
            "127.0.0.1",
            std::stoll(env(relayed ? "BRANTEL_SETTINGS_PEER_RELAY_PORT" : "BRANTEL_SETTINGS_PEER_PORT")));
        auto services = Brantel::AppModel::Services::production(client);
        services.preferences = &prefs;
        connections->accountList = {{"minio", "acct-1", env("BRANTEL_SETTINGS_PEER_BUCKET")}};
        model = Brantel::AppModel::createForTest(services, true, connections);
        Brantel::SettingsScene::install(model);
    }
    void TearDown() override {
        if (auto* w = Brantel::SettingsScene::window()) delete w;
        Brantel::SettingsWindow::registerOpener({});
        if (model) model->stopPolling();
        QTest::qWait(50);
    }
    bool waitFor(const std::function<bool()>& done, int seconds) {
        return QTest::qWaitFor(done, seconds * 1000);
    }
    bool fresh(int seconds = 30) {
        return waitFor([&] { return model->readings()().c == DaemonReadings::Case::fresh; },
                       seconds);
    }
    Brantel::SettingsWindowFrame* open(SettingsTab tab) {
        model->setSettingsTab(tab);
        EXPECT_TRUE(Brantel::SettingsWindow::open());
        auto* w = Brantel::SettingsScene::window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        w->move(0, 0);
        return w;
    }
    Brantel::SettingsView* view() { return Brantel::SettingsScene::window()->view(); }
    Brantel::DestinationsSettings* pane() {
        return view()->page() ? view()->page()->findChild<Brantel::DestinationsSettings*>()
                              : nullptr;
    }
    Brantel::DestinationActions* actions() { return pane() ? pane()->actionsFor(0) : nullptr; }
    QString cell(int column, const char* name) {
        auto* p = pane();
        if (!p || !p->table() || p->table()->rowCount() == 0) return {};
        return labelIn(p->table()->cellWidget(0, column), name);
    }
    // The window (or a popover) in light and in dark, as NAME-light.png and NAME-dark.png.
    void shoot(QWidget* w, const QString& name) {
        for (auto scheme : {brantel_platform::ColorScheme::light, brantel_platform::ColorScheme::dark}) {
            appearance().setColorScheme(scheme);
            QTest::qWait(150);
            screenshot(w, name + (scheme == brantel_platform::ColorScheme::dark ? "-dark" : "-light"));
        }
        appearance().setColorScheme(brantel_platform::ColorScheme::light);
        QTest::qWait(50);
    }
    size_t relayed() const {
        std::ifstream in(env("BRANTEL_SETTINGS_PEER_RELAY_LOG"));
        return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>(), '\n'));
    }
    BrantelKit::ControlClient direct() const {
        return BrantelKit::ControlClient("127.0.0.1", std::stoll(env("BRANTEL_SETTINGS_PEER_PORT")));
    }
    void restartDaemon() {
        runPeerCommand("BRANTEL_SETTINGS_PEER_STOP");
        runPeerCommand("BRANTEL_SETTINGS_PEER_START");
        for (int i = 0; i < 300 && !direct().health(); ++i) QTest::qWait(100);
    }
    // The first T in a visible top-level window (a popover once it is up); none after 5 seconds.
    template <class T>
    T* shown(const std::function<bool(T*)>& ready = {}) {
        T* found = nullptr;
        waitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible() && (found = top->findChild<T*>()))
                    return !ready || ready(found);
            return false;
        }, 5);
        return found && (!ready || ready(found)) ? found : nullptr;
    }
    // The budget popover opened from the row, with TEXT typed, and Return pressed.
    void setBudget(const QString& text) {
        ASSERT_NE(actions(), nullptr);
        QTest::mouseClick(actions()->budgetButton(), Qt::LeftButton);
        auto* editor = shown<Brantel::BudgetEditor>(
            [](Brantel::BudgetEditor* e) { return e->field()->hasFocus(); });
        ASSERT_NE(editor, nullptr);
        editor->field()->selectAll();
        QTest::keyClicks(editor->field(), text);
        if (text.isEmpty()) editor->field()->clear();
        QTest::keyClick(editor->field(), Qt::Key_Return);
    }

    QTemporaryDir dir;
    BrantelRuntime::Preferences prefs{dir.path() + "/Brantel.ini"};
    std::shared_ptr<RecordingConnections> connections = std::make_shared<RecordingConnections>();
    std::shared_ptr<Brantel::AppModel> model;
};

// The application's destination saved with its keys; the daemon restarts itself to mount it.
TEST_F(SettingsPeer, Adopt) {
    if (!stage("adopt")) GTEST_SKIP();
    model->setPopoverVisible(true);
    ASSERT_TRUE(fresh());
    bool done = false;
    std::vector<BrantelRuntime::ConnectEvent> events{
        completed(env("BRANTEL_SETTINGS_PEER_BUCKET"), env("BRANTEL_SETTINGS_PEER_ENDPOINT"),
                  env("BRANTEL_SETTINGS_PEER_ACCESS"), env("BRANTEL_SETTINGS_PEER_SECRET"))};
    auto wrap = [](BrantelRuntime::Task<void> t, bool& d) -> BrantelRuntime::Task<void> {
        co_await std::move(t);
        d = true;
    };
    BrantelRuntime::spawn(wrap(model->adoptConnectEvents(std::move(events)), done));
    ASSERT_TRUE(waitFor([&] { return done; }, 30));
    ASSERT_TRUE(waitFor([&] { return model->phase().pillTitle() == "Up to date"; }, 60))
        << model->phase().pillTitle().toStdString();
}

// The row of the mounted bucket after a 20 MiB put.
TEST_F(SettingsPeer, Row) {
    if (!stage("row")) GTEST_SKIP();
    auto* w = open(SettingsTab::destinations);
    ASSERT_TRUE(waitFor([&] { return cell(3, "spaceText") == "20.0 MiB used"; }, 30))
        << cell(3, "spaceText").toStdString();
    const auto& d = model->destinations().front();
    EXPECT_EQ(cell(0, "storageText"),
              QString::fromStdString(std::string(CW::title(d.provider))) + QString::fromUtf8(" \u00b7 ") +
                  QString::fromStdString(env("BRANTEL_SETTINGS_PEER_BUCKET")));
    EXPECT_EQ(cell(1, "statusText").toStdString(), "Connected");
    EXPECT_EQ(cell(2, "endpointText"), QString::fromStdString(env("BRANTEL_SETTINGS_PEER_ENDPOINT")));
    EXPECT_FALSE(view()->findChild<Brantel::StatusBanner*>()->showing());
    pane()->setAdvancedExpanded(true);
    EXPECT_EQ(pane()->controlAddress(),
              QString("127.0.0.1:") + QString::fromStdString(env("BRANTEL_SETTINGS_PEER_PORT")));
    ASSERT_TRUE(waitFor([&] { return !pane()->accountName().isEmpty(); }, 10));
    EXPECT_EQ(pane()->accountName().toStdString(), *direct().status().value().smbUser);
    QTest::qWait(200);
    EXPECT_EQ(w->width(), Brantel::SettingsView::kWidth)
        << "the window is as wide as its sidebar and form";
    shoot(w, "settings-destinations");
}

// Budgets through the row's popover, counted at a relay in front of the daemon.
TEST_F(SettingsPeer, Budget) {
    if (!stage("budget")) GTEST_SKIP();
    auto* w = open(SettingsTab::destinations);
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }, 30));
    // An open editor, shot before anything is typed.
    QTest::mouseClick(actions()->budgetButton(), Qt::LeftButton);
    auto* editor = shown<Brantel::BudgetEditor>();
    ASSERT_NE(editor, nullptr);
    QTest::qWait(100);
    EXPECT_TRUE(editor->field()->hasFocus());
    QTest::keyClicks(editor->field(), "500 GiB");
    EXPECT_FALSE(editor->setButton()->isEnabled());
    // Not a number: the reason under the field, the popover grown to hold it and every line of
    // its explanation.
    editor->field()->clear();
    QTest::keyClicks(editor->field(), "abc");
    QTest::qWait(100);
    EXPECT_FALSE(editor->reasonText().isEmpty());
    for (QLabel* l : editor->findChildren<QLabel*>()) {
        if (!l->isVisible() || !l->wordWrap()) continue;
        EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
        EXPECT_LE(l->mapTo(editor->window(), QPoint(0, l->height())).y(),
                  editor->window()->height())
            << l->text().toStdString();
    }
    shoot(editor->window(), "settings-budget-abc");
    editor->field()->clear();
    QTest::keyClicks(editor->field(), "500");
    shoot(editor->window(), "settings-budget-editor");
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    QTest::qWait(100);

    setBudget("1");
    ASSERT_TRUE(waitFor([&] {
        return cell(3, "spaceText") == "20.0 MiB used of 1.0 GiB budget";
    }, 30)) << cell(3, "spaceText").toStdString();
    EXPECT_EQ(direct().destinations().value().front().quotaBytes, 1073741824);
    EXPECT_EQ(actions()->budgetButton()->text(), QString::fromUtf8("Change budget\u2026"));
    // Scrolled to the space used and the actions.
    pane()->table()->horizontalScrollBar()->setValue(pane()->table()->horizontalScrollBar()->maximum());
    shoot(w, "settings-destinations-budget");

    // The same budget again sends nothing.
    QTest::qWait(300);
    model->stopPolling();
    QTest::qWait(300);
    const size_t before = relayed();
    setBudget("1");
    QTest::qWait(1000);
    EXPECT_EQ(relayed(), before);
    model->startPolling();

    // An empty field removes the budget at the daemon, also after a restart.
    setBudget("");
    ASSERT_TRUE(waitFor([&] { return cell(3, "spaceText") == "20.0 MiB used"; }, 30))
        << cell(3, "spaceText").toStdString();
    EXPECT_EQ(actions()->budgetButton()->text(), QString::fromUtf8("Set budget\u2026"));
    restartDaemon();
    EXPECT_EQ(direct().destinations().value().front().quotaBytes, std::nullopt);
    ASSERT_TRUE(fresh(60));
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }, 30));
    EXPECT_EQ(actions()->budgetButton()->text(), QString::fromUtf8("Set budget\u2026"));
}

// "Check durability", with the bucket there (BRANTEL_SETTINGS_PEER_BUCKET_STATE=up) or away.
TEST_F(SettingsPeer, Verify) {
    if (!stage("verify")) GTEST_SKIP();
    open(SettingsTab::destinations);
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }, 30));
    QTest::mouseClick(actions()->verifyButton(), Qt::LeftButton);
    const bool up = env("BRANTEL_SETTINGS_PEER_BUCKET_STATE") == "up";
    // The window answers clicks while the check runs.
    QTest::qWait(200);
    view()->sidebar()->setCurrentRow(1);
    QTest::qWait(100);
    EXPECT_EQ(view()->shownTab(), SettingsTab::durability);
    model->setSettingsTab(SettingsTab::destinations);
    // The pane was made afresh, so the check is started from the new page.
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }, 10));
    QTest::mouseClick(actions()->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !pane()->verifyResult().isEmpty(); }, 45));
    const std::string sentence = pane()->verifyResult().toStdString();
    std::fprintf(stderr, "verify (%s): %s\n", up ? "up" : "away", sentence.c_str());
    if (up) {
        EXPECT_TRUE(std::regex_match(sentence,
                                     std::regex("Durable\\. The bucket answered in [0-9]+ ms\\.")))
            << sentence;
    } else {
        // The daemon's own sentence for the failed round trip, with its reason.
        EXPECT_TRUE(std::regex_match(sentence, std::regex("the bucket round trip failed: .+")))
            << sentence;
    }
}

// The Durability pane against GET /status.
TEST_F(SettingsPeer, Durability) {
    if (!stage("durability")) GTEST_SKIP();
    auto* w = open(SettingsTab::durability);
    // The daemon may be restarting itself after the stage before.
    const bool local = env("BRANTEL_SETTINGS_PEER_LOCAL") == "1";
    ASSERT_TRUE(waitFor([&] {
        auto s = direct().status();
        return s.ok() && (!local || s.value().r2Backing != true);
    }, 60));
    model->refreshNow();
    ASSERT_TRUE(fresh());
    // The pane's figures and a read of our own agree (the mirror may still be moving them
    // between two reads): the pane is checked against that read.
    CW::Status s;
    ASSERT_TRUE(waitFor([&] {
        auto now = direct().status();
        const auto& shown = model->readings()().status;
        if (now.ok() && shown && shown->durability == now.value().durability) {
            s = now.value();
            return true;
        }
        model->refreshNow();
        QTest::qWait(200);
        return false;
    }, 30));
    QWidget* page = view()->page();
    ASSERT_TRUE(waitFor([&] { return !labelIn(page, "engineVersion").isEmpty(); }, 10));
    EXPECT_EQ(labelIn(page, "engineVersion"), "1.0.0");
    EXPECT_EQ(labelIn(page, "listener"),
              QString("port %1, share %2")
                  .arg(s.listener.port)
                  .arg(QString::fromStdString(s.listener.shares.at(0))));
    auto bytes = [](int64_t n) { return QString::fromStdString(BrantelKit::ByteFormat::text(n)); };
    EXPECT_EQ(labelIn(page, "durableBytes"), bytes(s.durability.durableBytes));
    EXPECT_EQ(labelIn(page, "ackedBytes"), bytes(s.durability.ackedBytes));
    EXPECT_EQ(labelIn(page, "waitingBytes"),
              bytes(std::max<int64_t>(0, s.durability.ackedBytes - s.durability.durableBytes)));
    // The sentence the daemon's figures call for: every byte in the bucket, or how much waits.
    const QString note = labelIn(page, "durabilityNote");
    const int64_t waiting = s.durability.ackedBytes - s.durability.durableBytes;
    const QString lead =
        "Brantel tells Time Machine a write is done only after the bucket holds it. ";
    if (local) {
        EXPECT_TRUE(note.contains("no R2 backing")) << note.toStdString();
    } else {
        EXPECT_EQ(s.r2Backing, true);
        EXPECT_EQ(note.toStdString(),
                  (waiting < 1 ? lead + "Every acknowledged byte is already in the bucket."
                               : lead + bytes(waiting) +
                                     " is written and waiting on the bucket right now.")
                      .toStdString());
        std::fprintf(stderr, "durability: %lld bytes waiting\n", static_cast<long long>(waiting));
    }
    shoot(w, env("BRANTEL_SETTINGS_PEER_LOCAL") == "1" ? "settings-durability-local"
                                                        : "settings-durability");
}

// The daemon stopped: the banner on every pane, no readings, the list kept; "Try again" after it
// starts again.
TEST_F(SettingsPeer, Offline) {
    if (!stage("offline")) GTEST_SKIP();
    auto* w = open(SettingsTab::destinations);
    ASSERT_TRUE(fresh());
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }, 30));
    pane()->setAdvancedExpanded(true);
    ASSERT_TRUE(waitFor([&] { return !pane()->accountName().isEmpty(); }, 10));
    auto lastKnown = [&] {
        auto* l = pane()->findChild<QLabel*>("lastKnown");
        return l != nullptr && l->isVisible();
    };
    // A durable answer from the engine while it runs.
    QTest::mouseClick(actions()->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return pane()->verifyResult().startsWith("Durable."); }, 45))
        << pane()->verifyResult().toStdString();
    EXPECT_NE(cell(1, "statusText").toStdString(), "Unknown");
    EXPECT_FALSE(lastKnown());

    runPeerCommand("BRANTEL_SETTINGS_PEER_STOP");
    auto banner = [&] { return view()->page()->findChild<Brantel::StatusBanner*>(); };
    ASSERT_TRUE(waitFor([&] { return banner()->showing(); }, 30));
    const std::string advice = model->connectionError().value_or("");
    EXPECT_EQ(banner()->sentenceText().toStdString(), advice);
    EXPECT_EQ(banner()->titleText(), "Brantel can't reach its engine");
    EXPECT_NE(pane()->table(), nullptr);
    EXPECT_EQ(pane()->table()->rowCount(), 1);
    EXPECT_FALSE(pane()->accountName().isEmpty());
    // The engine's last figures stay, marked as the last known; whether the bucket answers is
    // not known now, and the durable answer from before is gone.
    EXPECT_EQ(cell(1, "statusText").toStdString(), "Unknown");
    EXPECT_TRUE(lastKnown());
    EXPECT_EQ(pane()->verifyResult().toStdString(), "");
    shoot(w, "settings-banner");
    for (SettingsTab tab : Brantel::kAllSettingsTabs) {
        model->setSettingsTab(tab);
        QTest::qWait(50);
        EXPECT_TRUE(banner()->isVisible()) << Brantel::rawValue(tab);
    }
    model->setSettingsTab(SettingsTab::durability);
    QTest::qWait(100);
    EXPECT_EQ(labelIn(view()->page(), "emptyStateLabel"), "No engine readings yet");
    EXPECT_EQ(labelIn(view()->page(), "emptyStateDescription").toStdString(),
              model->connectionError().value_or(""));
    shoot(w, "settings-no-readings");

    // Back on the Destinations pane, a check while the engine is away answers with its advice.
    model->setSettingsTab(SettingsTab::destinations);
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }, 10));
    EXPECT_EQ(cell(1, "statusText").toStdString(), "Unknown");
    QTest::mouseClick(actions()->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !pane()->verifyResult().isEmpty(); }, 45));
    EXPECT_TRUE(pane()->verifyResult().contains("isn't running"))
        << pane()->verifyResult().toStdString();
    QPointer<QWidget> samePane = pane();

    runPeerCommand("BRANTEL_SETTINGS_PEER_START");
    ASSERT_TRUE(waitFor([&] { return direct().health(); }, 30));
    model->stopPolling();  // only "Try again" reads now
    QTest::qWait(200);
    ASSERT_TRUE(banner()->isVisible());
    QTest::mouseClick(banner()->actionButton(), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !banner()->showing(); }, 20));
    // The engine back, on the pane that showed its absence: nothing of that stays; the bucket's
    // state is the engine's own again (whether it answered since it started).
    ASSERT_TRUE(samePane);
    ASSERT_EQ(samePane.data(), static_cast<QWidget*>(pane()));
    const std::string now = cell(1, "statusText").toStdString();
    EXPECT_TRUE(now == "Connected" || now == "Unreachable") << now;
    EXPECT_FALSE(lastKnown());
    EXPECT_EQ(pane()->verifyResult().toStdString(), "");
    shoot(w, "settings-engine-back");
}

// "Remove…", confirmed (or refused by a daemon whose bucket its environment fixes).
TEST_F(SettingsPeer, Remove) {
    if (!stage("remove")) GTEST_SKIP();
    const bool refused = env("BRANTEL_SETTINGS_PEER_IMMUTABLE") == "1";
    auto* w = open(SettingsTab::destinations);
    ASSERT_TRUE(fresh());
    ASSERT_TRUE(waitFor([&] { return actions() != nullptr; }, 30));
    QTest::mouseClick(actions()->removeButton(), Qt::LeftButton);
    auto* confirm = shown<Brantel::ConfirmationPopover>();
    ASSERT_NE(confirm, nullptr);
    QTest::qWait(100);
    if (!refused) shoot(confirm->window(), "settings-remove-confirmation");
    QTest::keyClick(confirm, Qt::Key_Return);
    if (refused) {
        auto banner = [&] { return view()->page()->findChild<Brantel::StatusBanner*>(); };
        ASSERT_TRUE(waitFor([&] { return banner()->showing(); }, 30));
        std::fprintf(stderr, "refused removal: %s\n", banner()->sentenceText().toStdString().c_str());
        EXPECT_EQ(banner()->sentenceText().toStdString(), model->connectionError().value_or(""));
        EXPECT_EQ(pane()->table()->rowCount(), 1);
        EXPECT_TRUE(connections->journal->empty());  // no key revoked
        EXPECT_EQ(direct().destinations().value().size(), 1u);
        return;
    }
    ASSERT_TRUE(waitFor([&] { return pane() && pane()->emptyState() != nullptr; }, 60));
    EXPECT_EQ(labelIn(pane(), "emptyStateLabel"), "No storage yet");
    EXPECT_TRUE(direct().destinations().value().empty());
    shoot(w, "settings-destinations-empty");
}

// A second machine's history in the bucket: found, adopted through the sheet, linked, unbound.
TEST_F(SettingsPeer, History) {
    if (!stage("history")) GTEST_SKIP();
    auto* w = open(SettingsTab::destinations);
    ASSERT_TRUE(fresh());
    auto row = [&] { return pane() ? pane()->historyRow() : nullptr; };
    ASSERT_TRUE(waitFor([&] { return row() && row()->showsDetection(); }, 30));
    shoot(w, "settings-history-found");
    QTest::mouseClick(row()->detectionButton(), Qt::LeftButton);
    Brantel::AdoptionSheet* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] {
        auto* d = w->findChild<QDialog*>("adoptionSheetDialog");
        return d && d->isVisible() && (sheet = d->findChild<Brantel::AdoptionSheet*>());
    }, 5));
    EXPECT_EQ(sheet->page(), Brantel::AdoptionSheet::Page::confirm);
    sheet->acknowledgeSwitch()->click();
    QTest::mouseClick(sheet->adoptButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return row() && row()->showsLinked(); }, 120))
        << "stage " << static_cast<int>(model->adoption().flow().stage.c) << ", line "
        << model->adoption().flow().failureLine().value_or("") << ", daemon "
        << direct().adoption().value().toJson().dump();
    const QString prefix = labelIn(row(), "boundPrefix");
    EXPECT_EQ(prefix.toStdString(), env("BRANTEL_SETTINGS_PEER_OTHER_PREFIX"));
    EXPECT_FALSE(labelIn(row(), "linkedDate").isEmpty());
    shoot(w, "settings-history-linked");
    QTest::mouseClick(row()->stopButton(), Qt::LeftButton);
    auto* confirm = shown<Brantel::ConfirmationPopover>();
    ASSERT_NE(confirm, nullptr);
    QTest::keyClick(confirm, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !direct().adoption().value().binding.has_value(); }, 60));
    EXPECT_TRUE(waitFor([&] { return !row() || !row()->showsLinked(); }, 60));
}

}  // namespace
}  // namespace brantel_shell_test
