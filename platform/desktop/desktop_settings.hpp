// DesktopSettings: the desktop's appearance and accessibility settings that the application
// follows (animations, colour scheme, accent, high contrast, reduced transparency). The default
// answers "no preference, animations on"; the fake lets tests set each value.
#pragma once

#include <QColor>
#include <QObject>
#include <optional>

namespace brantel_platform {

enum class ColorScheme { noPreference, light, dark };

// Read through the getters, with changed() as the only notice; the signal carries neither the
// setting nor its value, so a listener must read again whatever it depends on.
class DesktopSettings : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual bool animationsEnabled() const = 0;
    virtual ColorScheme colorScheme() const = 0;
    // Empty means that no accent is named, which differs from any colour, black included.
    virtual std::optional<QColor> accent() const = 0;
    virtual bool highContrast() const = 0;
    virtual bool reduceTransparency() const = 0;
  signals:
    // Any of the settings changed.
    void changed();
};

// Every answer is a constant, so this class never emits changed() itself.
class DefaultDesktopSettings final : public DesktopSettings {
    Q_OBJECT
  public:
    using DesktopSettings::DesktopSettings;
    bool animationsEnabled() const override { return true; }
    ColorScheme colorScheme() const override { return ColorScheme::noPreference; }
    std::optional<QColor> accent() const override { return std::nullopt; }
    bool highContrast() const override { return false; }
    bool reduceTransparency() const override { return false; }
};

// Each setter stores before it emits, since a directly connected slot reads the getters during the
// emit and would otherwise see the old value. It emits even if the value is the same, so setting
// true twice gives two signals.
class FakeDesktopSettings final : public DesktopSettings {
    Q_OBJECT
  public:
    using DesktopSettings::DesktopSettings;
    bool animationsEnabled() const override { return animations_; }
    ColorScheme colorScheme() const override { return scheme_; }
    std::optional<QColor> accent() const override { return accent_; }
    bool highContrast() const override { return highContrast_; }
    bool reduceTransparency() const override { return reduceTransparency_; }

    void setAnimationsEnabled(bool v) {
        animations_ = v;
        emit changed();
    }
    void setColorScheme(ColorScheme v) {
        scheme_ = v;
        emit changed();
    }
    // Passing std::nullopt takes the accent away again.
    void setAccent(std::optional<QColor> v) {
        accent_ = v;
        emit changed();
    }
    void setHighContrast(bool v) {
        highContrast_ = v;
        emit changed();
    }
    void setReduceTransparency(bool v) {
        reduceTransparency_ = v;
        emit changed();
    }

  private:
    // The initial values equal the answers of DefaultDesktopSettings, so a fresh fake behaves like
    // it until a setter runs.
    bool animations_ = true;
    ColorScheme scheme_ = ColorScheme::noPreference;
    std::optional<QColor> accent_;
    bool highContrast_ = false;
    bool reduceTransparency_ = false;
};

}  // namespace brantel_platform
