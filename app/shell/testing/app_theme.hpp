// The look the application gives its windows, for windows that tests and the screenshot tools
// make themselves (a bare assistant window, a connection screen outside the popover): the kit's
// theme applied at the window's root as every window of the application applies it, from a theme
// store of its own over a desktop whose colour scheme the caller picks. Without it such a window
// draws the platform's fallback palette and style, which the application never shows.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/runtime/preferences.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace brantel_shell_testing {

class AppTheme {
  public:
    AppTheme() : prefs_(dir_.path() + "/Brantel.ini"), store_(prefs_, desktop_) {
        desktop_.setColorScheme(brantel_platform::ColorScheme::light);
        desktop_.setAnimationsEnabled(false);
    }

    // Themes the window `window` (the kit's style and the palette of the chosen appearance).
    void apply(QWidget* window) { Brantel::Themed::apply(window, store_); }
    // The same for a window that themed itself from the process's store as it was made (the
    // tray's popover): this appearance, which the test switches, in place of the process's.
    void applyInstead(QWidget* window) {
        delete window->findChild<Brantel::Themed*>(QString(), Qt::FindDirectChildrenOnly);
        apply(window);
    }
    void setDark(bool dark) {
        desktop_.setColorScheme(dark ? brantel_platform::ColorScheme::dark
                                     : brantel_platform::ColorScheme::light);
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    }
    bool dark() const { return desktop_.colorScheme() == brantel_platform::ColorScheme::dark; }
    brantel_platform::FakeDesktopSettings& desktop() { return desktop_; }
    Brantel::ThemeStore& store() { return store_; }

    // `widget` in light and then in dark, each handed to `save` with its suffix ("light",
    // "dark"); the appearance is light again afterwards.
    void inBoth(QWidget* widget, const std::function<void(QWidget*, const QString&)>& save) {
        for (bool dark : {false, true}) {
            setDark(dark);
            save(widget, dark ? QStringLiteral("dark") : QStringLiteral("light"));
        }
        setDark(false);
    }
    // `widget` grabbed in light and in dark as FOLDER/NAME-light.png and FOLDER/NAME-dark.png
    // (nothing without a folder).
    void shoot(QWidget* widget, const QString& folder, const QString& name) {
        if (folder.isEmpty()) return;
        QDir().mkpath(folder);
        inBoth(widget, [&](QWidget* w, const QString& suffix) {
            w->grab().save(folder + "/" + name + "-" + suffix + ".png");
        });
    }

  private:
    QTemporaryDir dir_;
    BrantelRuntime::Preferences prefs_;
    brantel_platform::FakeDesktopSettings desktop_;
    Brantel::ThemeStore store_;
};

// A window with the popover's surface behind one screen of it, the way the popover shows the
// connection screens; themed by `theme`.
class PopoverSurface : public QWidget {
  public:
    PopoverSurface(AppTheme& theme, QWidget* screen) : QWidget(nullptr) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSizeConstraint(QLayout::SetFixedSize);
        column->addWidget(screen);
        theme.apply(this);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        const Brantel::Appearance a = Brantel::Appearance::of(this);
        QPainter p(this);
        p.fillRect(rect(), Brantel::PopoverScrim::color(a.dark, a.highContrast, false));
    }
};

}  // namespace brantel_shell_testing
