// What the UI kit's tests share: preferences in a file of their own, a desktop whose appearance
// each test sets, a theme store over both, and helpers to read colours back from a grab.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "app/runtime/preferences.hpp"
#include "app/shell/ui/theme.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace brantel_ui_test {

inline void drain() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

inline uint32_t rgbOf(const QColor& c) {
    return c.rgb() & 0xFFFFFF;
}

// Sets or clears one environment variable for one scope.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() { ::unsetenv(name_); }

  private:
    const char* name_;
};

class UiFixture : public ::testing::Test {
  protected:
    UiFixture() : prefs(std::make_unique<BrantelRuntime::Preferences>(prefsPath())) {}

    QString prefsPath() const { return dir.path() + "/Brantel.ini"; }
    BrantelRuntime::Preferences fromFile() const {
        return BrantelRuntime::Preferences(prefsPath());
    }
    std::unique_ptr<Brantel::ThemeStore> makeStore() {
        return std::make_unique<Brantel::ThemeStore>(*prefs, desktop);
    }
    void setAppearance(bool dark, bool highContrast = false) {
        desktop.setColorScheme(dark ? brantel_platform::ColorScheme::dark
                                    : brantel_platform::ColorScheme::light);
        desktop.setHighContrast(highContrast);
    }

    QTemporaryDir dir;
    std::unique_ptr<BrantelRuntime::Preferences> prefs;
    brantel_platform::FakeDesktopSettings desktop;
};

}  // namespace brantel_ui_test
