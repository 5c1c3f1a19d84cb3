// What the settings panes are built from: the grouped form (sections with a header, a rounded
// box and a footer), labels in the text styles, the failure colour, and the empty-state view
// (a symbol, a label and a description) that stands where a pane has nothing to show.
#pragma once

#include <QString>
#include <QWidget>

#include "app/runtime/text_styles.hpp"

class QLabel;
class QVBoxLayout;

namespace Brantel {

// A label in `style`; `secondary` draws it in the secondary text colour. Plain text always.
QLabel* styledLabel(const QString& text, QWidget* parent,
                    BrantelRuntime::TextStyle style = BrantelRuntime::TextStyle::body,
                    bool secondary = false, bool monospaced = false);
// Colours `label`'s text with the failure colour of its window's appearance (again whenever
// the appearance changes).
void paintFailure(QLabel* label);

// One section of a grouped form: an optional header above a rounded box holding the rows, and
// an optional footer under it.
class FormSection : public QWidget {
    Q_OBJECT
  public:
    explicit FormSection(const QString& header, QWidget* parent = nullptr);
    QVBoxLayout* rows() const { return rows_; }
    QWidget* box() const { return box_; }
    void setFooter(const QString& footer);

  private:
    QWidget* box_;
    QVBoxLayout* rows_;
};

// The view that stands in for content that is not there: a symbol, a label, a description.
class EmptyStateView : public QWidget {
    Q_OBJECT
  public:
    EmptyStateView(const QString& symbol, const QString& label, const QString& description,
                   QWidget* parent = nullptr);
    QString labelText() const;
    QString descriptionText() const;

  private:
    QLabel* label_;
    QLabel* description_;
};

// A row of a form: a label on the leading side and a value on the trailing side (monospaced,
// selectable when asked), in `style`.
QWidget* labelledRow(const QString& label, const QString& value, QWidget* parent,
                     bool selectable = false, const char* valueName = nullptr,
                     BrantelRuntime::TextStyle style = BrantelRuntime::TextStyle::body);

// A rounded rectangle with 8-point corners on the control-background colour, with or without a
// hairline border.
class RoundedPanel : public QWidget {
    Q_OBJECT
  public:
    explicit RoundedPanel(bool bordered, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool bordered_;
};

}  // namespace Brantel
