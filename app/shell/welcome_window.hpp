// The welcome window: shown once, on the first start. Three short steps, each a headline and a
// sentence, and at the end "Choose storage", which closes the window and opens the popover on its
// connect screen. Closing the window in any way records the first-run marker; while the marker
// exists the window does not come back.
#pragma once

#include "app/runtime/role_button.hpp"

#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace Brantel {

class AppModel;

enum class WelcomeStep { storage = 0, helper = 1, chooseStorage = 2 };

namespace WelcomeSteps {
inline constexpr WelcomeStep kAll[] = {WelcomeStep::storage, WelcomeStep::helper,
                                       WelcomeStep::chooseStorage};
std::optional<WelcomeStep> next(WelcomeStep s);
std::optional<WelcomeStep> previous(WelcomeStep s);
}  // namespace WelcomeSteps

class WelcomeStepsView : public QWidget {
    Q_OBJECT
  public:
    WelcomeStepsView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    WelcomeStep step() const { return step_; }
    void setStep(WelcomeStep step);
    QString stepHeadline() const;
    QString stepBody() const;
    // Back: present only when the step has a previous one.
    QPushButton* backButton() const { return back_; }
    QPushButton* primaryButton() const { return primary_; }
    // The dots' colours as drawn (the current step's in the accent colour).
    QColor dotColor(int index) const;
    // "Choose storage": closes the window, then opens the popover on its connect screen.
    void closeAndOpenConnect();

  private:
    void show(WelcomeStep step);

    std::shared_ptr<AppModel> model_;
    WelcomeStep step_ = WelcomeStep::storage;
    QLabel* headline_;
    QLabel* body_;
    QWidget* dots_;
    QPushButton* back_;
    BrantelRuntime::RoleButton* primary_;
};

namespace WelcomeWindow {
inline constexpr const char* kAutosaveName = "BrantelWelcomeWindow";
// The welcome window while it is open.
QWidget* activeController();
}  // namespace WelcomeWindow

}  // namespace Brantel
