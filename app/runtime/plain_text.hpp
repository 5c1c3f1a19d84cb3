// Text from outside the application (bucket names, the daemon's sentences) is always shown as
// plain text: QLabel, QToolTip and QMessageBox otherwise guess rich text from the content.
#pragma once

#include <QString>

#include "app/runtime/text_styles.hpp"

class QLabel;
class QWidget;

namespace BrantelRuntime {

// Sets `text` on `label` as plain text.
void setPlainText(QLabel* label, const QString& text);
// A new label showing `text` as plain text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// A new wrapping label showing `text` as plain text in `style` and the secondary colour (the
// palette's placeholder role), named `name`.
QLabel* secondaryLabel(const QString& text, TextStyle style, QWidget* parent, const char* name);
// A tooltip text that shows `text` literally, whatever it contains.
QString plainToolTip(const QString& text);

}  // namespace BrantelRuntime
