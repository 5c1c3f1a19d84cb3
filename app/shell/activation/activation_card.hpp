// ActivationCard: offers guided activation, shows its progress and its outcome. It keeps no state
// of its own: it shows one block for the activation model's phase and follows every change.
// "Activate" is the window's default action (Return while no control holds the focus; a focused
// control keeps the key); both buttons start an activation through the application model.
#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace Brantel {

class AppModel;

class ActivationCard : public QWidget {
    Q_OBJECT
  public:
    explicit ActivationCard(AppModel& model, QWidget* parent = nullptr);

    // The button of the current block ("Activate" or "Try Again"); none in the other blocks.
    QPushButton* button() const { return button_; }
    // The current block's texts, in order (for tests and the accessibility tree).
    QStringList texts() const;

  protected:
    void changeEvent(QEvent* e) override;

  private:
    void rebuild();
    QLabel* addLabel(const QString& text, bool headline, bool secondary);

    AppModel& model_;
    QVBoxLayout* column_;
    QWidget* block_ = nullptr;
    QPushButton* button_ = nullptr;
    QLabel* doneSymbol_ = nullptr;
    QLabel* doneHeadline_ = nullptr;
};

// Registers the card as the popover's activation card.
void registerActivationCard();

}  // namespace Brantel
