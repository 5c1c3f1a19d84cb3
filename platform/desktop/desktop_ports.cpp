/*
 * Does through Qt what this desktop can do, and turns the requests it cannot serve into alerts.
 * DesktopWorkspace words those alerts from its Answers and hands them to the Alerts port;
 * MessageBoxAlerts is such a port, showing a message box and reporting the pressed button by its
 * index. Nothing here waits for the user: ask returns with the box still open, so whatever a
 * callback uses must live until the box closes.
 */
#include "platform/desktop/desktop_ports.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace brantel_platform {

DesktopWorkspace::DesktopWorkspace(Alerts& alerts, Pasteboard& pasteboard, Answers answers)
    : alerts_(alerts), pasteboard_(pasteboard), answers_(std::move(answers)) {}

bool DesktopWorkspace::openURL(const QString& url) {
    return QDesktopServices::openUrl(QUrl(url));
}

bool DesktopWorkspace::openBackupSettings() {
    alerts_.ask({answers_.noBackupSettings, QString(), {answers_.done}}, [](int) {});
    return false;
}

bool DesktopWorkspace::revealBackupItem(const BackupItem& item) {
    // One arg call with both values fills %1 and %2 in a single pass, so a snapshot text that
    // itself contains %2 is not replaced by the path.
    const QString where = answers_.backupItemWhere.arg(item.snapshot, item.path);
    Pasteboard* pasteboard = &pasteboard_;
    alerts_.ask({answers_.noBackupBrowser, where, {answers_.copy, answers_.done}, true},
                [pasteboard, where](int button) {
                    if (button == 0) pasteboard->setText(where);
                });
    return false;
}

void DesktopWorkspace::beep() {
    QApplication::beep();
}

void MessageBoxAlerts::ask(const Question& question, std::function<void(int)> answer) {
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QApplication::applicationDisplayName());
    box->setText(question.title);
    box->setInformativeText(question.text);
    // The box guesses rich text for its informative text; texts from outside show as written.
    if (auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        info->setTextFormat(Qt::PlainText);
        if (question.selectableText)
            info->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    const QIcon icon = icon_.isNull() ? QApplication::windowIcon() : icon_;
    if (!icon.isNull()) box->setIconPixmap(icon.pixmap(64, 64));
    box->setWindowIcon(icon);
    std::vector<QAbstractButton*> buttons;
    const QStringList titles = question.buttons.isEmpty() ? QStringList{"OK"} : question.buttons;
    for (int i = 0; i < titles.size(); ++i) {
        auto* b = box->addButton(titles[i], i == 0 ? QMessageBox::AcceptRole
                                                   : QMessageBox::RejectRole);
        buttons.push_back(b);
        if (i == 0) box->setDefaultButton(static_cast<QPushButton*>(b));
    }
    // At least one button exists here, as an empty list became OK; a single button is both default
    // and escape.
    box->setEscapeButton(buttons.back());
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, answer] {
        // Starts at the last button, so a box closed without a recognised button counts as the
        // last choice: with copy and done that is 1, which leaves the pasteboard untouched.
        int chosen = static_cast<int>(buttons.size()) - 1;
        for (size_t i = 0; i < buttons.size(); ++i)
            if (box->clickedButton() == buttons[i]) chosen = static_cast<int>(i);
        answer(chosen);
    });
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
}

}  // namespace brantel_platform
