/*
 * Forwards to Qt's clipboard, and does nothing when Qt has none to give.
 */
#include "platform/desktop/pasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>

namespace brantel_platform {

void SystemPasteboard::clear() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    clipboard->clear(QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->clear(QClipboard::Selection);
}

void SystemPasteboard::setText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    // Only the clipboard is written; a primary selection keeps what it held.
    clipboard->setText(text, QClipboard::Clipboard);
}

}  // namespace brantel_platform
