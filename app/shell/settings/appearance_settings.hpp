// AppearanceSettings: the Appearance pane. The accent picker (follow the desktop's accent, or
// always brass) with its help line, a mock of the popover painted in the current accent that
// takes no input, and the two window switches. The pane keeps no state of its own: it reads the
// two stores and every control writes straight to them.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <string_view>

#include "app/shell/settings/pane_form.hpp"

class QCheckBox;
class QLabel;
class QRadioButton;

namespace Brantel {

class ThemeStore;
class WindowStateStore;

enum class AccentChoice { system, brass };
inline constexpr std::array<AccentChoice, 2> kAccentChoices{AccentChoice::system,
                                                            AccentChoice::brass};
std::string_view rawValue(AccentChoice c);
QString title(AccentChoice c);
// brass for "brass", system for every other theme id.
AccentChoice accentChoiceFor(const QString& themeID);

// The popover in miniature: the mark and a ready pill, two readings and the accent button.
class AccentPreview : public QWidget {
    Q_OBJECT
  public:
    explicit AccentPreview(ThemeStore& store, QWidget* parent = nullptr);
    // The accent the mock button is filled with now.
    QColor accentColor() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ThemeStore& store_;
};

class AppearanceSettings : public PaneColumn {
    Q_OBJECT
  public:
    AppearanceSettings(ThemeStore& store, WindowStateStore& windowState, QWidget* parent = nullptr);

    AccentPreview* preview() const { return preview_; }
    QRadioButton* choiceButton(AccentChoice c) const {
        return c == AccentChoice::system ? system_ : brass_;
    }
    QLabel* helpLine() const { return help_; }
    QCheckBox* floatToggle() const { return float_; }
    QCheckBox* openAtLaunchToggle() const { return openAtLaunch_; }

  private:
    void follow();

    ThemeStore& store_;
    WindowStateStore& windowState_;
    AccentPreview* preview_;
    QRadioButton* system_;
    QRadioButton* brass_;
    QLabel* help_;
    QCheckBox* float_;
    QCheckBox* openAtLaunch_;
};

}  // namespace Brantel
