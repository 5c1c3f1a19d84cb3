/*
 * Makes labels and tooltips show a string literally: the label makers go through setPlainText,
 * which pins the text format, while a tooltip string carries no format setting and is escaped
 * instead.
 */
#include "app/runtime/plain_text.hpp"

#include <QLabel>

namespace BrantelRuntime {

void setPlainText(QLabel* label, const QString& text) {
    // The format is set before the text, so the new text is never interpreted as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    setPlainText(label, text);
    return label;
}

QLabel* secondaryLabel(const QString& text, TextStyle style, QWidget* parent, const char* name) {
    QLabel* label = plainLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(font(style));
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

QString plainToolTip(const QString& text) {
    // Escaped inside an explicit rich-text wrapper, the text is shown exactly as it stands.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

}  // namespace BrantelRuntime
