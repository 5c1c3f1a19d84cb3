/*
 * Matches launch switches by whole argument, answers a requested snapshot run with a notice and
 * exit status 1, and holds the single callback through which the settings window opens.
 */
#include "app/shell/launch_hooks.hpp"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Brantel {

bool hasSwitch(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

bool Snapshot::requested() {
    return std::getenv("APP_SNAPSHOT") != nullptr;
}

void Snapshot::run() {
    std::puts("SNAPSHOT unavailable in this build");
    std::fflush(stdout);
    QCoreApplication::exit(1);
}

namespace {
std::function<void()>& settingsOpener() {
    static std::function<void()> open;
    return open;
}
}  // namespace

void SettingsWindow::registerOpener(std::function<void()> open) {
    settingsOpener() = std::move(open);
}

bool SettingsWindow::open() {
    // Calling an empty std::function would throw, so false tells the caller that no opener is
    // registered.
    if (!settingsOpener()) return false;
    settingsOpener()();
    return true;
}

}  // namespace Brantel
