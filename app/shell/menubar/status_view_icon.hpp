// The status item's picture as the tray shows it: the padded mark or the readout, drawn by its own
// painter into whatever rectangle and at whatever device pixel ratio the tray asks for, so the
// mark's edges and the word's letters fall on the tray's own pixels (a bitmap made at one size and
// scaled to another blurs both). The word is set in the theme's accent text, or the shade of it
// nearest to it that reads at 4.5:1 on the tray's background.
#pragma once

#include <QIcon>
#include <QIconEngine>
#include <QPainterPath>
#include <QString>

#include "app/shell/menubar/menu_bar_mark.hpp"
#include "app/shell/menubar/surfaces.hpp"

namespace Brantel {

struct StatusView {
    // The view's height in points: the mark with room above and below.
    static constexpr double kHeight = 24;

    bool readout = false;  // the mark with the word; else the padded mark
    MenuBarPhase phase = MenuBarPhase::idle;
    QString word;
    double t = 0;  // the drawing time, seconds after the mark's reference date
    MarkColors colors;
    bool darkBar = false;

    // The view's own width in points.
    double width() const;
    // The plate the view is drawn on, for the appearance of the bar: #CCCCCC light, #404040 dark.
    // The desktop draws the tray and may colour it either way whatever the application's
    // appearance (a dark panel under a light scheme is common), so the mark and the word stand on
    // a plate of their own, rounded, 20 points high (as high as a lower tray) and centred.
    static QColor trayBackground(bool dark);
    static constexpr double kPlateHeight = 20;
    static constexpr double kPlateRadius = 5;
    // The plate's room above and below the mark, at every height: on a lower tray the mark is
    // drawn smaller, never up to the plate's edge.
    static constexpr double kPlateRoom = (kPlateHeight - MenuBarMark::kHeight) / 2;
    // The lowest plate the view keeps its own size on (the word's 11-point letters with room above
    // and below): a tray lower than that (trayer's lowest gives 14 pixels) scales it down.
    static constexpr double kLowestPlateHeight = 14;
    // The ratio the word's colour keeps on the tray's background: 4.5:1, and some room over it,
    // since no pixel of an 11-point letter's antialiased stem takes the whole of its colour.
    static constexpr double kWordRatio = 5.0;
    // The word's colour: the theme's accent text, or the shade of it nearest to it that keeps
    // kWordRatio on the tray's background, so the word as drawn reads at 4.5:1.
    QColor wordColor() const;
    // The word's colour on any `ground` (a preview of the bar): the same rule.
    static QColor wordColorOn(const QColor& accentText, const QColor& ground);
    // Draws the view into `rect`: at its own size, centred, and smaller only when `rect` is.
    void paint(QPainter& p, const QRectF& rect) const;
    // The outline of the plate the view draws into `rect`: all it covers of what is under it.
    QPainterPath plate(const QRectF& rect) const;
    // The view as an icon whose every picture is drawn afresh at its size and pixel ratio.
    QIcon icon() const;
};

// The engine behind StatusView::icon().
class StatusViewIconEngine final : public QIconEngine {
  public:
    explicit StatusViewIconEngine(StatusView view) : view_(std::move(view)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override;

  private:
    StatusView view_;
};

}  // namespace Brantel
