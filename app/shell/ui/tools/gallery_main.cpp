// brantel-ui-gallery: shows the UI kit's gallery window in a chosen appearance, for screenshots.
//   --appearance light|dark|hc-light|hc-dark   force the appearance (else the desktop portal's)
//   --accent RRGGBB                            the desktop's accent with a forced appearance
//   --popover                                  open the confirmation popover once shown
// Prints "READY" when the window (and popover) are up. The accent theme comes from APP_ACCENT or
// the preferences, as in the application.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/shell/ui/brand_logo.hpp"
#include "app/shell/ui/kit_gallery.hpp"
#include "app/shell/ui/theme.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brantel");
    QApplication::setWindowIcon(Brantel::BrandLogo::applicationIcon());
    brantel_platform::FakeDesktopSettings forced;
    bool popover = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--popover") == 0) {
            popover = true;
        } else if (std::strcmp(a, "--accent") == 0 && i + 1 < argc) {
            forced.setAccent(QColor(QString("#") + argv[++i]));
        } else if (std::strcmp(a, "--appearance") == 0 && i + 1 < argc) {
            const std::string v = argv[++i];
            forced.setColorScheme(v.find("dark") != std::string::npos
                                      ? brantel_platform::ColorScheme::dark
                                      : brantel_platform::ColorScheme::light);
            forced.setHighContrast(v.rfind("hc-", 0) == 0);
            brantel_platform::installProcessDesktopSettings(&forced);
        } else {
            std::fprintf(stderr,
                         "usage: brantel-ui-gallery [--appearance light|dark|hc-light|hc-dark] "
                         "[--accent RRGGBB] [--popover]\n");
            return 2;
        }
    }
    Brantel::KitGallery gallery(Brantel::ThemeStore::shared());
    gallery.move(0, 0);
    gallery.show();
    QTimer::singleShot(300, &gallery, [&] {
        if (popover) gallery.openConfirmation();
        QTimer::singleShot(300, &gallery, [] {
            std::printf("READY\n");
            std::fflush(stdout);
        });
    });
    return QApplication::exec();
}
