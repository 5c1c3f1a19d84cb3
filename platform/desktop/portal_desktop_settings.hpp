// The desktop's appearance settings on Linux, read from the desktop portal's Settings interface
// (org.freedesktop.portal.Settings on the session bus): the colour scheme and accent colour of
// "org.freedesktop.appearance", "high-contrast" of "org.gnome.desktop.a11y.interface" and
// "enable-animations" of "org.gnome.desktop.interface". Read once without blocking, then kept
// current from the portal's SettingChanged signal. Without a portal: light, no accent, no high
// contrast, animations on. A portal that offers no "accent-color" answers no accent.
#pragma once

#include <QDBusVariant>
#include <QVariantMap>

#include "platform/desktop/desktop_settings.hpp"

namespace brantel_platform {

class PortalDesktopSettings final : public DesktopSettings {
    Q_OBJECT
  public:
    explicit PortalDesktopSettings(QObject* parent = nullptr);

    bool animationsEnabled() const override { return animations_; }
    ColorScheme colorScheme() const override { return scheme_; }
    std::optional<QColor> accent() const override { return accent_; }
    bool highContrast() const override { return highContrast_; }
    bool reduceTransparency() const override { return false; }

    // True once the portal's first answer arrived (or it was found missing).
    bool settled() const { return settled_; }

  signals:
    void settledChanged();

  private slots:
    void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

  private:
    // Takes one setting; answers whether a value that the application follows changed.
    bool take(const QString& ns, const QString& key, const QVariant& value);

    bool animations_ = true;
    ColorScheme scheme_ = ColorScheme::noPreference;
    std::optional<QColor> accent_;
    bool highContrast_ = false;
    bool settled_ = false;
};

// The process's desktop settings: the portal's, unless a caller installed others first (the
// screenshot tools force an appearance with a fake). Lives for the whole process.
DesktopSettings& processDesktopSettings();
// Installs `settings` as the process's (owned by the caller, who keeps it alive); only before the
// first call of processDesktopSettings().
void installProcessDesktopSettings(DesktopSettings* settings);

// Whether this session has a bus to talk to (its address is set, or the runtime folder holds
// one). Without one, asking for the session bus would have D-Bus start a bus of its own
// (autolaunch), which outlives the process.
bool sessionBusKnown();

}  // namespace brantel_platform
