// AdoptionSheet: asks a person to point this Mac at its previous backups. Every page follows from
// the adoption model's flow: the confirm page (the offered history, the "This Mac replaced the
// old one" switch, Start fresh and Adopt), the no-offer page and the linking page. Its only own
// state is the switch, off again each time the sheet is shown. The popover lays it over its
// content; the settings window can host the same widget.
#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>

#include "app/kit/adoption_flow.hpp"

class QCheckBox;
class QVBoxLayout;

namespace Brantel {

class AdoptionModel;
class AppModel;

// The Adopt button's capsule: filled with the theme's accent while enabled, otherwise the
// secondary colour at 35 % opacity; its label in the theme's colour for text on the accent.
class CapsuleButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CapsuleButton(const QString& text, QWidget* parent = nullptr);
    QColor fillColor() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
};

// Unix seconds as the locale's abbreviated date with its short time.
QString abbreviatedDateTime(int64_t unixSeconds);

class AdoptionSheet : public QWidget {
    Q_OBJECT
  public:
    enum class Page { confirm, noOffer, linking };
    // Where the sheet stands: over the popover's content (whose margins pad it), or in a window
    // of its own (padded by itself, 460 points wide).
    enum class Host { popover, window };

    // `dismiss` is called when the flow's sheet value turns closed while the sheet is shown.
    AdoptionSheet(AdoptionModel& model, Host host, std::function<void()> dismiss = {},
                  QWidget* parent = nullptr);

    // Registers the sheet as the popover's adoption page.
    static void installInPopover();

    // The page a flow shows.
    static Page pageFor(const BrantelKit::AdoptionFlow& flow);

    Page page() const { return page_; }
    bool acknowledged() const { return acknowledged_; }
    QCheckBox* acknowledgeSwitch() const;
    QPushButton* adoptButton() const;
    QPushButton* startFreshButton() const;
    QPushButton* closeButton() const;
    // The failure line's sentence on the confirm page, empty without one.
    QString failureText() const;

    static constexpr int kPadding = 16;
    static constexpr int kWidth = 460;

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void followFlow();
    void rebuild();
    void buildConfirm();
    void buildNoOffer();
    void buildLinking();
    void setAcknowledged(bool on);
    void fitWindow();
    void escapePressed();
    void returnPressed();

    AdoptionModel& model_;
    std::function<void()> dismiss_;
    QVBoxLayout* column_;
    QWidget* page_widget_ = nullptr;
    Page page_ = Page::confirm;
    bool acknowledged_ = false;
    bool wasShown_ = false;
};

}  // namespace Brantel
