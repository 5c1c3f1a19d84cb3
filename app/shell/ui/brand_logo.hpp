// The product's mark drawn in code: three stacked ink trapezoids that widen downwards, standing on
// a brass bar, on a 592 × 412 design box. The ink follows the window's light or dark palette; the
// brass is the mark's own and does not follow the accent theme.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace Brantel {

class BrandLogo : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kDesignWidth = 592;
    static constexpr double kDesignHeight = 412;
    static const QColor& brass();
    static QColor ink(bool dark);
    // The mark's height at `width`.
    static double heightFor(double width) { return width * kDesignHeight / kDesignWidth; }
    // Draws the mark with its top left at `origin`, `width` wide.
    static void paint(QPainter& p, QPointF origin, double width, bool dark);
    // The application's icon: the mark on a light rounded square, at the usual icon sizes.
    static QIcon applicationIcon();

    explicit BrandLogo(double width, QWidget* parent = nullptr);
    double logoWidth() const { return width_; }
    bool darkAppearance() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double width_;
};

}  // namespace Brantel
