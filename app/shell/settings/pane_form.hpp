// The page of a settings pane: its form sections top to bottom in one column (the settings
// window gives the margins and the width).
#pragma once

#include <QWidget>

class QVBoxLayout;

namespace Brantel {

class PaneColumn : public QWidget {
    Q_OBJECT
  public:
    explicit PaneColumn(QWidget* parent = nullptr);
    void add(QWidget* section);

  private:
    QVBoxLayout* column_;
};

}  // namespace Brantel
