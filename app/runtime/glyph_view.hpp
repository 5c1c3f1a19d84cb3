// One symbol of the glyph table as a widget, in a colour picked when it is painted (by default the
// palette's secondary text colour), so it follows its window's appearance.
#pragma once

#include <QString>
#include <QWidget>

#include "app/runtime/palette_tint.hpp"

namespace BrantelRuntime {

class GlyphView : public QWidget {
    Q_OBJECT
  public:
    GlyphView(QString name, int size, ColorPick pick = {}, QWidget* parent = nullptr);
    const QString& name() const { return name_; }
    void setName(const QString& name);
    void setPick(ColorPick pick);
    // The colour it is drawn in now.
    QColor color() const;
    QSize sizeHint() const override { return {size_, size_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    int size_;
    ColorPick pick_;
};

}  // namespace BrantelRuntime
