// The small status views every window builds its displays from: a phase pill, a labelled reading,
// an upload rail, the wording of a destination's space use, and the confirmation asked in a
// popover before the application stops using something.
#pragma once

#include <QFrame>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "app/kit/control_wire.hpp"

class QLabel;
class QVariantAnimation;

namespace Brantel {

class ThemeStore;

// A capsule with a coloured dot and a short title (a text key, looked up when drawn).
class StatusPill : public QWidget {
    Q_OBJECT
  public:
    enum class Kind { ready, busy, idle, failed };

    StatusPill(Kind kind, std::string title, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    void setKind(Kind kind);
    void setTitle(std::string title);
    QString titleText() const;
    // The dot's colour now (busy follows the theme's accent at once).
    QColor dotColor() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ThemeStore& store() const;

    Kind kind_;
    std::string title_;
    ThemeStore* watched_ = nullptr;
};

// A label on the leading side and a value (plain text, shown verbatim) on the trailing side.
class ReadingRow : public QWidget {
    Q_OBJECT
  public:
    ReadingRow(std::string label, QString value, QWidget* parent = nullptr);
    void setValue(const QString& value);
    QString labelText() const;
    QString valueText() const;

  private:
    QLabel* label_;
    QLabel* value_;
};

// A thin progress rail: a track, and the stream as wide as `fraction` (clamped to 0...1) of it.
// The stream's width moves over half a second, or at once while the desktop asks for less motion.
class UploadRail : public QWidget {
    Q_OBJECT
  public:
    explicit UploadRail(double fraction = 0, QWidget* parent = nullptr);

    double fraction() const { return fraction_; }
    void setFraction(double fraction);
    // The share of the width the stream covers now (0...1).
    double shownFraction() const { return shown_; }
    // The percentage of the unclamped fraction, in the user's locale.
    QString accessibilityValue() const;
    static QString percentText(double fraction);

    QSize sizeHint() const override { return {120, 4}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double fraction_;
    double shown_;
    QVariantAnimation* animation_;
};

namespace BudgetText {
// The space use of a destination: used bytes, with the budget when it has one; an unknown usage
// (the daemon has no figure yet) has its own wording.
QString reading(const BrantelKit::ControlWire::Destination& destination);
}  // namespace BudgetText

// The question with a destructive confirm button: the title, the message, "Cancel" and "Stop
// using it". Return confirms (on a focused button it presses that button); Escape and "Cancel"
// only close. Confirming closes the popover
// first, then runs the action.
class ConfirmationPopover : public QWidget {
    Q_OBJECT
  public:
    ConfirmationPopover(QString title, QString message, std::function<void()> onConfirm,
                        QWidget* parent = nullptr);

    void confirm();
    void cancel();

  protected:
    void keyPressEvent(QKeyEvent* e) override;

  private:
    void dismiss();
    std::function<void()> onConfirm_;
};

// One dot per step of a sequence, 8 points across and 8 apart, each filled with the colour
// `fill` gives it (the current step's in the accent) and ringed in the shade of that fill that
// keeps 3:1 against the window and a card, so every dot shows on either however pale its fill.
class StepDots : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kDot = 8;
    static constexpr int kGap = 8;
    using Fill = std::function<QColor(int index)>;

    StepDots(int count, Fill fill, QWidget* parent = nullptr);
    // Where dot `index` is drawn, in the widget's coordinates.
    QRect dotRect(int index) const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int count_;
    Fill fill_;
};

// Shows content in a popover anchored to a control: a popup window at the anchor's lower edge
// (above it where the screen has no room below), themed like the anchor's window, hooked so no
// text field starts focused. Escape closes it. The popover is deleted when it closes. As its
// content grows it is placed again, so it stays inside the screen and off its anchor.
namespace AnchoredPopover {
// Between the anchor and the popover.
inline constexpr int kGap = 4;
// Where a popover of `size` goes for the control at `anchor` on a screen whose available area is
// `area` (all global): centred on the anchor, below it where it fits there, else above it where
// it fits there, else on the side with more room; always inside the area.
QRect place(const QRect& anchor, QSize size, const QRect& area);
QFrame* present(QWidget* anchor, QWidget* content);
}  // namespace AnchoredPopover

}  // namespace Brantel
