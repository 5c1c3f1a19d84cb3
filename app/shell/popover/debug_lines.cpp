/*
 * Polls the application's windows on a timer and writes a line to standard output when what they
 * show has changed. Each tick looks the windows up afresh, turns them into text or button
 * positions, and hands the result to one printing function. That function holds back repeats by
 * comparing with a map of the last line per key, which the ticks share.
 */
#include "app/shell/popover/debug_lines.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <map>

#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/popover/visible_texts.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/popover/status_window.hpp"
#include "app/shell/welcome_window.hpp"

namespace Brantel::DebugLines {
namespace {

// An empty line is remembered but not printed. A window that closes thus clears its entry, and the
// same text is printed again when it reopens.
void print(std::map<QString, QString>& last, const QString& key, const QString& line) {
    if (last[key] == line) return;
    last[key] = line;
    if (line.isEmpty()) return;
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString describe(const char* tag, QWidget* window) {
    if (window == nullptr || !window->isVisible()) return {};
    return QString(tag) + ": " + visibleTexts(window).join(" | ");
}

// Each named button has its own key, so moving one button prints only that button's line.
void positions(std::map<QString, QString>& last, QWidget* window) {
    if (window == nullptr || !window->isVisible()) return;
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
        if (!b->isVisible() || b->objectName().isEmpty()) continue;
        const QPoint c = b->mapToGlobal(b->rect().center());
        print(last, "at " + b->objectName(),
              QString("AT %1 %2 %3").arg(b->objectName()).arg(c.x()).arg(c.y()));
    }
}

}  // namespace

void watchWindows(QObject* owner) {
    auto* timer = new QTimer(owner);
    // The timer's lambda holds the map by shared pointer, because it has to outlive this function
    // and carry over from tick to tick.
    auto last = std::make_shared<std::map<QString, QString>>();
    QObject::connect(timer, &QTimer::timeout, owner, [last] {
        QWidget* popover = AppRoot::statusBar ? AppRoot::statusBar->popover() : nullptr;
        // Without a model this is false, so the popover's line is then labelled as the running
        // screen.
        const bool connect =
            AppRoot::model && AppRoot::model->popover() == PopoverScreen::connect;
        print(*last, "popover",
              describe(connect ? "TEXTS connect" : "TEXTS running", popover));
        // The appearance the shown popover is drawn in, once it has taken on a new one.
        print(*last, "appearance",
              popover != nullptr && popover->isVisible()
                  ? QString("APPEARANCE popover ") +
                        (Appearance::of(popover).dark ? "dark" : "light")
                  : QString());
        print(*last, "glance", describe("GLANCE", StatusWindow::window()));
        print(*last, "welcome", describe("WELCOME", WelcomeWindow::activeController()));
        QWidget* alert = nullptr;
        // With several message boxes visible, the last one in Qt's list is described.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) alert = w;
        print(*last, "alert", describe("ALERT", alert));
        positions(*last, popover);
        positions(*last, StatusWindow::window());
        positions(*last, WelcomeWindow::activeController());
    });
    timer->start(200);
}

}  // namespace Brantel::DebugLines
