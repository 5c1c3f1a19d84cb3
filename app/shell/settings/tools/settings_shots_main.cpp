// brantel-settings-shots: renders the About, Appearance and Menu Bar panes and the removal
// section in each of their states, each in a themed window, and saves a picture of each window
// as DIR/settings-STATE-SUFFIX.png ("SHOT <file>" is printed per picture). Not shipped.
//   brantel-settings-shots DIR SUFFIX [--appearance light|dark] [--accent RRGGBB]
// Without --appearance the desktop portal's settings count, as in the application. Run it with
// APP_SNAPSHOT and APP_STORE set and folders of its own.
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "app/runtime/clock.hpp"
#include "app/runtime/connection_port.hpp"
#include "app/runtime/control_port.hpp"
#include "app/runtime/preferences.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/settings/about_settings.hpp"
#include "app/shell/settings/appearance_settings.hpp"
#include "app/shell/settings/presence_settings.hpp"
#include "app/shell/settings/removal_section.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/ui/brand_logo.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/ui/window_helpers.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

using namespace Brantel;
using Phase = ActivationModel::Phase;
using Stage = ActivationModel::Stage;

namespace {

QString outDir;
QString suffix;

void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

void save(QWidget* window, const QString& state) {
    settle();
    window->adjustSize();
    settle();
    const QString file = outDir + "/settings-" + state + "-" + suffix + ".png";
    if (window->grab().save(file)) {
        std::printf("SHOT %s\n", file.toUtf8().constData());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "brantel-settings-shots: cannot write %s\n",
                     file.toUtf8().constData());
    }
}

// A themed window holding `content`, shown at `width` wide.
std::unique_ptr<QWidget> windowWith(QWidget* content, int width) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle("Brantel Settings");
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(20, 16, 20, 16);
    content->setParent(window.get());
    column->addWidget(content);
    column->addStretch(1);
    Themed::apply(window.get());
    window->setFixedWidth(width);
    window->show();
    window->adjustSize();
    return window;
}

// The panes at the settings window's form width, with the window's margins.
constexpr int kPaneWindowWidth = SettingsView::kFormWidth + 40;

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brantel");
    QApplication::setWindowIcon(BrandLogo::applicationIcon());
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: brantel-settings-shots DIR SUFFIX [--appearance light|dark] "
                     "[--accent RRGGBB]\n");
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    suffix = QString::fromLocal8Bit(argv[2]);
    brantel_platform::FakeDesktopSettings forced;
    bool portal = true;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--accent") == 0 && i + 1 < argc) {
            forced.setAccent(QColor(QString("#") + argv[++i]));
        } else if (std::strcmp(argv[i], "--appearance") == 0 && i + 1 < argc) {
            const std::string v = argv[++i];
            forced.setColorScheme(v == "dark" ? brantel_platform::ColorScheme::dark
                                              : brantel_platform::ColorScheme::light);
            brantel_platform::installProcessDesktopSettings(&forced);
            portal = false;
        }
    }
    if (portal) {
        // The portal answers asynchronously: give its first answer time to arrive.
        (void)brantel_platform::processDesktopSettings();
        QEventLoop wait;
        QTimer::singleShot(800, &wait, &QEventLoop::quit);
        wait.exec();
    }

    auto& prefs = BrantelRuntime::Preferences::standard();
    BrantelRuntime::ManualClock clock;
    AppModel::Services services{
        std::make_shared<BrantelRuntime::FakeControlPort>(clock), &clock, &prefs, {}};
    services.activation.clock = &clock;
    auto model = AppModel::createForTest(services, false,
                                         std::make_shared<BrantelRuntime::EmptyConnections>());
    UpdateVoice& voice = UpdateVoice::shared();

    // About: idle, an update ready, the automatic-update offer.
    {
        auto* about = new AboutSettings(voice, RemovalFlow::create());
        auto w = windowWith(about, kPaneWindowWidth);
        save(w.get(), "about-idle");
        AboutSettings::stageReleaseFeed(true);
        voice.setReadiness(UpdateVoice::Readiness::of(UpdateVoice::Readiness::Kind::ready, "2.1"));
        save(w.get(), "about-update-ready");
        voice.setReadiness(UpdateVoice::Readiness::idle());
        voice.markHandInstalled();
        save(w.get(), "about-offer");
        AboutSettings::stageReleaseFeed(false);
    }

    // The removal section in each phase, and with the items still in place.
    {
        RemovalSupport quiet = RemovalSupport::standard();
        quiet.terminate = [] {};
        auto flow = RemovalFlow::create(quiet);
        auto* section = new RemovalSection(flow);
        auto w = windowWith(section, kPaneWindowWidth);
        save(w.get(), "removal-idle");
        flow->phase.set(RemovalPhase::confirming());
        settle();
        if (QMessageBox* box = section->dialog()) save(box, "removal-confirming");
        flow->phase.set(RemovalPhase::idle());
        for (auto [step, name] : {std::pair{RemovalStep::unmountingDestination, "unmounting"},
                                  std::pair{RemovalStep::removingComponents, "components"},
                                  std::pair{RemovalStep::removingLoginItem, "login-item"}}) {
            flow->phase.set(RemovalPhase::running(step));
            save(w.get(), QStringLiteral("removal-") + name);
        }
        flow->phase.set(RemovalPhase::quitting());
        save(w.get(), "removal-quitting");
        using Kind = RemovalLeftover::Kind;
        flow->phase.set(RemovalPhase::incomplete(
            {{Kind::daemonServing, "127.0.0.1:4280"},
             {Kind::daemonExecutable, "/usr/local/libexec/brantel/brantel-daemon"},
             {Kind::helperUnit, "/etc/systemd/system/com.brantel.helper.socket"}}));
        save(w.get(), "removal-incomplete");
    }

    // Appearance: brass, then System.
    {
        ThemeStore& store = ThemeStore::shared();
        store.setThemeID("brass");
        auto* appearance = new AppearanceSettings(store, WindowStateStore::shared());
        auto w = windowWith(appearance, kPaneWindowWidth);
        save(w.get(), "appearance-brass");
        store.setThemeID("system");
        save(w.get(), "appearance-system");
        store.setThemeID("brass");
    }

    // Menu Bar: the icon, the readout, the Setup section working and failed.
    {
        PresenceStore& presence = PresenceStore::shared();
        presence.setMode(PresenceStore::Mode::icon);
        auto* pane = new PresenceSettings(presence, *model, ThemeStore::shared());
        auto w = windowWith(pane, kPaneWindowWidth);
        save(w.get(), "presence-icon");
        presence.setMode(PresenceStore::Mode::readout);
        presence.setReadoutDetail(PresenceStore::ReadoutDetail::always);
        save(w.get(), "presence-readout");
        presence.setMode(PresenceStore::Mode::icon);
        model->activation().phase.set(
            Phase::working(Stage::of(BrantelActivation::ActivationStep::installEngine)));
        save(w.get(), "presence-setup-working");
        model->activation().phase.set(Phase::failed(
            {BrantelActivation::ActivationFailure::Kind::helperUnavailable, "no answer"}));
        save(w.get(), "presence-setup-failed");
    }
    // The About page in the settings window itself.
    {
        model->setSettingsTab(SettingsTab::about);
        auto* view = new SettingsView(model);
        // As wide as the view asks, never clipped to a narrower window.
        const int margins = 40;
        auto w = windowWith(
            view, std::max({820, view->minimumSizeHint().width() + margins,
                            view->sizeHint().width() + margins}));
        w->setFixedHeight(700);
        settle();
        const QString file = outDir + "/settings-window-about-" + suffix + ".png";
        if (w->grab().save(file)) std::printf("SHOT %s\n", file.toUtf8().constData());
    }
    return 0;
}
