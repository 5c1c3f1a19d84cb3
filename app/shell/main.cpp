// The `brantel` executable: the tray application over the daemon's control interface.
#include <QApplication>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstdlib>

#include "app/kit/control_client.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/ui/brand_logo.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brantel");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(Brantel::BrandLogo::applicationIcon());

    using namespace Brantel;
    AppRoot::model = AppModel::create(AppModel::Services::production(
        BrantelKit::ControlClient("127.0.0.1", BrantelKit::ControlClient::defaultPort())));
    // The desktop's appearance from its portal, shared with the theme of every window.
    brantel_platform::DesktopSettings& desktop = brantel_platform::processDesktopSettings();
    StatusBarController statusBar(AppRoot::model, PresenceStore::shared(), desktop);
    AppRoot::statusBar = &statusBar;
    if (std::getenv("BRANTEL_DEBUG") != nullptr) {
        // What a person sees, as lines for scripts: the tooltip that the tray icon (or the strip
        // window) carries, the word it shows, and the popover's state.
        auto tray = [&statusBar] {
            const QString tip = statusBar.tray()    ? statusBar.tray()->toolTip()
                                : statusBar.strip() ? statusBar.strip()->toolTip()
                                                    : QString();
            std::printf("TRAY %s | WORD %s\n", tip.toUtf8().constData(),
                        statusBar.rendered().word.toUtf8().constData());
            std::fflush(stdout);
        };
        tray();
        QObject::connect(AppRoot::model.get(), &AppModel::phaseInputsChanged, &statusBar, tray);
        QObject::connect(&AppRoot::model->popoverVisible,
                         &BrantelRuntime::ObservableSignal::changed, &statusBar, [] {
                             std::printf("POPOVER %s\n",
                                         AppRoot::model->popoverVisible() ? "shown" : "closed");
                             std::fflush(stdout);
                         });
    }
    const int status = QApplication::exec();
    AppRoot::statusBar = nullptr;
    return status;
}
