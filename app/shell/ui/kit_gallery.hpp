// One window that shows every piece of the UI kit at once, for people reviewing the look and for
// screenshots of each appearance: the twelve themes' swatches, the four pills, reading rows, rails
// at 0, 0.5 and 1, budget texts, the symbol icons, the logo, a themed check box, and a button that
// opens the confirmation popover.
#pragma once

#include <QWidget>

class QCheckBox;
class QPushButton;

namespace Brantel {

class ThemeStore;

class KitGallery : public QWidget {
    Q_OBJECT
  public:
    explicit KitGallery(ThemeStore& store, QWidget* parent = nullptr);

    QCheckBox* checkBox() const { return check_; }
    QPushButton* stopButton() const { return stop_; }
    // Opens the confirmation popover at the stop button.
    QWidget* openConfirmation();

  private:
    QCheckBox* check_;
    QPushButton* stop_;
};

}  // namespace Brantel
