// brantel-removal-probe: the removal section in a window of its own, ended through the
// application's termination path (the helper release with its 6-second bound, then quit), for
// the removal peer test. Not shipped. It prints one line per event with the milliseconds since
// start: "PHASE <phase>", "LEFT <item>" for each item still in place, "TERMINATING" when the
// application starts to quit and "EXIT <status>" at the very end.
//   --confirm          presses the button and "Remove Brantel" at once
//   a line on stdin    presses "Quit" under the list of items still in place
//   --inventory        prints where the inventory looks and what is still in place, and ends
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "app/activation/helper_connection.hpp"
#include "app/activation/helper_settings.hpp"
#include "app/shell/app_entry.hpp"
#include "app/shell/settings/removal_section.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/activation_policy.hpp"

using namespace Brantel;

namespace {

QElapsedTimer sinceStart;

void say(const QString& line) {
    std::printf("%lld %s\n", static_cast<long long>(sinceStart.elapsed()),
                line.toUtf8().constData());
    std::fflush(stdout);
}

QString phaseName(const RemovalPhase& p) {
    switch (p.c) {
        case RemovalPhase::Case::idle:
            return "idle";
        case RemovalPhase::Case::confirming:
            return "confirming";
        case RemovalPhase::Case::quitting:
            return "quitting";
        case RemovalPhase::Case::incomplete:
            return "incomplete";
        case RemovalPhase::Case::running:
            switch (p.step) {
                case RemovalStep::unmountingDestination:
                    return "unmountingDestination";
                case RemovalStep::removingComponents:
                    return "removingComponents";
                case RemovalStep::removingLoginItem:
                    return "removingLoginItem";
            }
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    const std::vector<std::string> args(argv, argv + argc);
    if (std::find(args.begin(), args.end(), "--inventory") != args.end()) {
        if (auto loaded = BrantelActivation::HelperSettings::loadForReading(); !loaded.ok())
            std::printf("settings: %s\n", loaded.error().text.c_str());
        const RemovalInventory inv = RemovalInventory::standard();
        std::printf("daemon %s\nunit %s\nhelper %s\nsocket %s\ncontrol %s:%lld\n",
                    inv.daemonExecutable.c_str(), inv.daemonUnit.c_str(),
                    inv.helperExecutable.c_str(), inv.helperSocket.c_str(), inv.controlHost.c_str(),
                    static_cast<long long>(inv.controlPort));
        for (const RemovalLeftover& left : inv.stillInPlace())
            std::printf("LEFT %s\n", describe(left).toUtf8().constData());
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    brantel_platform::RecordingActivationPolicy policy;
    AppDelegate delegate(args, AppDelegate::Steps{},
                         {&policy, BrantelActivation::ActivationTerminate::joinOnTerminateRelease,
                          [](int status) { std::exit(status); }});
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { say("TERMINATING"); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);

    QWidget window;
    window.setWindowTitle("Brantel");
    auto* column = new QVBoxLayout(&window);
    auto* section = new RemovalSection(&window);
    column->addWidget(section);
    window.resize(520, 260);
    Themed::apply(&window);
    window.show();

    RemovalFlow& flow = section->flow();
    QObject::connect(&flow.phase, &BrantelRuntime::ObservableSignal::changed, &window, [&flow] {
        const RemovalPhase& p = flow.phase();
        say("PHASE " + phaseName(p));
        for (const RemovalLeftover& left : p.leftovers) say("LEFT " + describe(left));
    });

    if (std::find(args.begin(), args.end(), "--confirm") != args.end()) {
        QTimer::singleShot(0, section, [section] {
            section->removeButton()->click();
            if (QMessageBox* box = section->dialog())
                if (auto* confirm = box->findChild<QPushButton*>("removalConfirm"))
                    confirm->click();
        });
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, section, [section, &input] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) input.setEnabled(false);
        if (section->quitButton()->isVisible()) section->quitButton()->click();
    });

    const int status = QApplication::exec();
    say(QStringLiteral("EXIT %1").arg(status));
    return status;
}
