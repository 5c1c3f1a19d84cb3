// The grouped-form pieces the settings panes are made of: a section (an optional header, its
// rows on a rounded plate, an optional footer) and the secondary text line under a control.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace Brantel {

class PaneSection : public QWidget {
    Q_OBJECT
  public:
    explicit PaneSection(const QString& header = {}, const QString& footer = {},
                         QWidget* parent = nullptr);
    // The layout the section's rows go into.
    QVBoxLayout* rows() const { return rows_; }
    QLabel* headerLabel() const { return header_; }
    QLabel* footerLabel() const { return footer_; }

  private:
    QLabel* header_ = nullptr;
    QLabel* footer_ = nullptr;
    QVBoxLayout* rows_;
};

// A plain-text line in the callout (or `caption`) style and the secondary colour.
QLabel* secondaryLabel(const QString& text, QWidget* parent, bool caption = false);

// The sections of a pane, top to bottom, in a column (the page the settings window shows).
class PaneColumn : public QWidget {
    Q_OBJECT
  public:
    explicit PaneColumn(QWidget* parent = nullptr);
    void add(QWidget* section);

  private:
    QVBoxLayout* column_;
};

}  // namespace Brantel
