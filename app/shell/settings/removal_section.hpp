// RemovalSection: the About pane's last section. The destructive button, the question before the
// removal, the line of the step under way in the button's place, and at the end the quit line or
// the list of what is still in place with a Quit button.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "app/shell/settings/removal_flow.hpp"

class QLabel;
#include <QMessageBox>
class QPushButton;
class QVBoxLayout;

namespace Brantel {

class RemovalSection : public QWidget {
    Q_OBJECT
  public:
    explicit RemovalSection(QWidget* parent = nullptr);
    // A section over a flow of its own (tests give shortened times and recording operations).
    explicit RemovalSection(std::shared_ptr<RemovalFlow> flow, QWidget* parent = nullptr);

    RemovalFlow& flow() const { return *flow_; }
    QPushButton* removeButton() const { return button_; }
    // The confirmation dialog while it is shown.
    QMessageBox* dialog() const { return dialog_; }
    QPushButton* quitButton() const { return quit_; }
    // The texts on screen now, top to bottom (the button's title in the idle phase).
    QStringList visibleTexts() const;

  protected:
  private:
    void follow();
    void presentDialog();

    std::shared_ptr<RemovalFlow> flow_;
    QVBoxLayout* column_;
    QPushButton* button_;
    QLabel* line_;
    QWidget* leftovers_;
    QVBoxLayout* leftoverColumn_;
    QLabel* kept_;
    QPushButton* quit_;
    QPointer<QMessageBox> dialog_;
};

}  // namespace Brantel
