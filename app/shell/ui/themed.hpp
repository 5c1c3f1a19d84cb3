// Themed: the theme at the root of a window. It gives the window a light or dark palette as the
// desktop says (light without a preference), its high-contrast variant when the desktop asks for
// one, and the theme's tint as the palette's highlight (the desktop's accent for the system theme
// while the desktop offers one), and applies it again whenever the theme or the desktop changes.
// Popovers and dialogs opened from a window apply the same store, so they carry its look.
#pragma once

#include <QObject>
#include <QPalette>

#include "app/shell/ui/theme.hpp"

class QWidget;

namespace Brantel {

class Themed : public QObject {
    Q_OBJECT
  public:
    // Applies the theme of `store` to the window `root` (and keeps it applied); the object lives
    // as long as the window. Applying twice keeps the first.
    static Themed* apply(QWidget* root, ThemeStore& store = ThemeStore::shared());
    // The theme of the window that shows `widget`, if it has one.
    static const Themed* of(const QWidget* widget);

    ThemeStore& store() const { return store_; }
    // The palette the window takes now.
    QPalette palette() const;
    // The desktop settings that the window showing `widget` follows (the process's without a
    // theme).
    static brantel_platform::DesktopSettings& desktopOf(const QWidget* widget);
    // The palette a window takes for a theme and the desktop's settings.
    static QPalette palette(const Theme& theme, bool dark, bool highContrast,
                            std::optional<QColor> systemAccent);

  signals:
    // The palette was applied again.
    void applied();

  private:
    Themed(QWidget* root, ThemeStore& store);
    void reapply();

    QWidget* root_;
    ThemeStore& store_;
};

}  // namespace Brantel
