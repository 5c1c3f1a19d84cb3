// FailureLine: a warning symbol in the failure colour followed by a sentence that wraps onto
// further lines rather than being cut. The sentence is shown as plain text (it may come from the
// daemon); assistive technologies read only the sentence.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace Brantel {

class FailureLine : public QWidget {
    Q_OBJECT
  public:
    explicit FailureLine(const QString& text, QWidget* parent = nullptr);
    QString text() const;
    QLabel* label() const { return label_; }

  protected:
    void changeEvent(QEvent* e) override;

  private:
    void paintSymbol();
    QLabel* symbol_;
    QLabel* label_;
};

}  // namespace Brantel
