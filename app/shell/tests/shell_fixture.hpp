// What the shell's tests share: a manual clock, the scripted control port, preferences in a file
// of their own, status and destination values, and a bounded event-loop drain.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/runtime/clock.hpp"
#include "app/runtime/connection_port.hpp"
#include "app/runtime/control_port.hpp"
#include "app/runtime/preferences.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/entry_strings.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/desktop_ports.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace brantel_shell_test {

using namespace std::chrono_literals;
namespace CW = BrantelKit::ControlWire;

// When the staged last backup finished: two hours before the test process started (the same
// moment for every status of one process), as a real last backup would be.
inline CW::Instant lastBackupAt() {
    static const CW::Instant at =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
        std::chrono::hours(2);
    return at;
}

inline CW::Status status(bool firstBackup = true, int64_t acked = 0, int64_t durable = 0,
                         CW::Connection connection = CW::Connection::connected) {
    CW::Status s;
    s.version = "1.0.0";
    s.controlApi = 1;
    s.connection = connection;
    s.durability = {acked, durable};
    if (!firstBackup) s.lastBackup = CW::LastBackup{lastBackupAt(), 1024};
    return s;
}

inline CW::Destination destination(std::string id, std::string bucket, bool connected = true) {
    CW::Destination d;
    d.id = std::move(id);
    d.bucket = std::move(bucket);
    d.endpoint = "http://127.0.0.1:9";
    d.connected = connected;
    return d;
}

// A variable of the peer scripts ("" when unset).
inline std::string peerEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs the shell command a peer script put in `variable` (stopping or starting the daemon).
inline void runPeerCommand(const char* variable) {
    const std::string command = peerEnv(variable);
    ASSERT_FALSE(command.empty()) << variable;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs queued GUI-thread work (posted resumptions) a bounded number of times.
inline void drain() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

// Saves a grab of `widget` as NAME.png into BRANTEL_SCREENSHOT_DIR when that names a folder.
inline void screenshot(QWidget* widget, const QString& name) {
    const char* dir = std::getenv("BRANTEL_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') return;
    widget->grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

// "-dark" for a widget drawn in the dark appearance, else nothing: a capture of a window that
// follows the desktop's scheme is named after the appearance it was drawn in.
inline QString darkSuffix(const QWidget* widget) {
    return Brantel::Appearance::of(widget).dark ? QStringLiteral("-dark") : QString();
}

// The application's theming in place, as the running application has it before any alert shows:
// alerts take the desktop's scheme from it. The desktop's settings come from its portal a moment
// after the process asks; until then the process would draw in the light appearance.
class ThemedApplication {
  public:
    ThemedApplication() {
        Brantel::Themed::apply(&window_);
        if (auto* portal = qobject_cast<brantel_platform::PortalDesktopSettings*>(
                &brantel_platform::processDesktopSettings()))
            (void)QTest::qWaitFor([portal] { return portal->settled(); }, 5000);
    }

  private:
    QWidget window_;
};

// The application's own desktop workspace as the running application makes it: real message
// boxes, the real clipboard.
struct ProductionWorkspace {
    brantel_platform::MessageBoxAlerts alerts;
    brantel_platform::SystemPasteboard pasteboard;
    brantel_platform::DesktopWorkspace workspace{alerts, pasteboard,
                                                 Brantel::desktopWorkspaceAnswers()};
};

// The message box on screen, waited for at most `ms`; none when no box shows.
inline QMessageBox* shownMessageBox(int ms = 3000) {
    QMessageBox* box = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) box = m;
            return box != nullptr;
        },
        ms);
    return box;
}

// A message box on screen says `title` and has the default button `button`, which closes it:
// success, or what was there instead.
inline ::testing::AssertionResult closesAlertSaying(const QString& title,
                                                    const QString& button = "OK") {
    QMessageBox* box = shownMessageBox();
    if (box == nullptr) return ::testing::AssertionFailure() << "no message box on screen";
    if (box->text() != title)
        return ::testing::AssertionFailure()
               << "the box says \"" << box->text().toStdString() << "\"";
    QPushButton* answer = box->defaultButton();
    if (answer == nullptr || answer->text() != button)
        return ::testing::AssertionFailure()
               << "no default button \"" << button.toStdString() << "\"";
    QPointer<QMessageBox> shown(box);
    answer->click();
    if (!QTest::qWaitFor([&] { return !shown || !shown->isVisible(); }, 3000))
        return ::testing::AssertionFailure() << "the box stays on screen";
    return ::testing::AssertionSuccess();
}

// Stages what the model knows of the daemon (the readings follow from the status and the advice)
// and its destinations, then lets the views follow.
inline void stageReadings(Brantel::AppModel& model, std::optional<CW::Status> s,
                          std::optional<std::string> advice, std::vector<CW::Destination> list) {
    model.setConnectionError(std::move(advice));
    model.setStatus(std::move(s));
    model.setDestinations(std::move(list));
    drain();
}

// Sets or clears APP_STORE for one scope.
class StoreOverride {
  public:
    explicit StoreOverride(const char* value) {
        if (value)
            ::setenv("APP_STORE", value, 1);
        else
            ::unsetenv("APP_STORE");
    }
    ~StoreOverride() { ::unsetenv("APP_STORE"); }
};

class ShellFixture : public ::testing::Test {
  protected:
    ShellFixture()
        : port(std::make_shared<BrantelRuntime::FakeControlPort>(clock)),
          prefs(std::make_unique<BrantelRuntime::Preferences>(prefsPath())) {}

    QString prefsPath() const { return dir.path() + "/Brantel.ini"; }
    Brantel::AppModel::Services services() { return {port, &clock, prefs.get(), {}}; }
    std::shared_ptr<Brantel::AppModel> testModel(bool poll) {
        return track(Brantel::AppModel::createForTest(
            services(), poll, std::make_shared<BrantelRuntime::EmptyConnections>()));
    }
    std::shared_ptr<Brantel::AppModel> track(std::shared_ptr<Brantel::AppModel> m) {
        models.push_back(m);
        return m;
    }
    // The poll loops end before the clock and the port go.
    void TearDown() override {
        for (auto& m : models) m->stopPolling();
        drain();
        models.clear();
    }
    // The preferences file read afresh, as a new process would read it.
    BrantelRuntime::Preferences fromFile() const {
        return BrantelRuntime::Preferences(prefsPath());
    }

    std::vector<std::shared_ptr<Brantel::AppModel>> models;
    QTemporaryDir dir;
    BrantelRuntime::ManualClock clock;
    std::shared_ptr<BrantelRuntime::FakeControlPort> port;
    std::unique_ptr<BrantelRuntime::Preferences> prefs;
};

// A fixture whose windows take the application's look (AppTheme) over a desktop of its own.
class ThemedShellFixture : public ShellFixture {
  protected:
    // Shows `window` themed and active.
    void present(QWidget* window) {
        theme.apply(window);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    // Every stop of `window` (a keyboard walk's) shows the focus ring at 3:1, in light and dark;
    // the window pictured as PICTURE-<appearance>.png with the last stop focused.
    void expectStopsMarked(QWidget* window, const std::vector<QPointer<QWidget>>& stops,
                           const QString& picture) {
        theme.inBoth(window, [&](QWidget*, const QString& appearance) {
            for (const auto& stop : stops) {
                if (!stop) continue;
                SCOPED_TRACE(BrantelRuntime::Testing::nameOf(stop) + ", " +
                             appearance.toStdString());
                // Reached by Tab and, on the walk back, by Shift+Tab.
                EXPECT_GE(BrantelRuntime::Testing::focusMarkOf(window, stop), 3.0);
                EXPECT_GE(
                    BrantelRuntime::Testing::focusMarkOf(window, stop, 3, Qt::BacktabFocusReason),
                    3.0)
                    << "reached by Shift+Tab";
            }
            screenshot(window, picture + "-" + appearance);
        });
    }

    // `control`, holding the focus as an action left it, shows the ring at 3:1 in light and in
    // dark; the window pictured as PICTURE-<appearance>.png.
    void expectFocusShown(QWidget* window, QWidget* control, const QString& picture) {
        ASSERT_NE(control, nullptr);
        theme.inBoth(window, [&](QWidget*, const QString& appearance) {
            SCOPED_TRACE(BrantelRuntime::Testing::nameOf(control) + ", " +
                         appearance.toStdString());
            EXPECT_GE(BrantelRuntime::Testing::ringNow(window, control), 3.0);
            screenshot(window, picture + "-" + appearance);
        });
    }

    brantel_shell_testing::AppTheme theme;
};

// A settings view filling `window`, as the settings window holds it.
inline Brantel::SettingsView* settingsViewIn(QWidget& window,
                                             std::shared_ptr<Brantel::AppModel> model) {
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new Brantel::SettingsView(std::move(model), &window);
    column->addWidget(view);
    return view;
}

}  // namespace brantel_shell_test
