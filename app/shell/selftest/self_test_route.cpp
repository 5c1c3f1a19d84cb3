// The self-test's start guard, its check recorder and the end of a run.
#include <QCoreApplication>
#include <QKeyEvent>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/kit/control_client.hpp"
#include "app/kit/login_item.hpp"
#include "app/runtime/preferences.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/selftest/self_test.hpp"
#include "app/shell/selftest/windows_stretch.hpp"

namespace Brantel {

namespace {

// Only ever touched on the GUI thread.
int64_t checksRecorded = 0;
// A failed check raises both counters, so this one never exceeds checksRecorded.
int64_t checksFailed = 0;

// Flushed line by line, so what has been recorded is already out if the process ends abruptly.
void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// std::from_chars takes a minus but no plus, so one plus is removed by hand; a second sign after
// it is refused, or "+-5" would read as -5. The whole text must be used up, which makes "80x"
// none, and a number too large for int64_t gives none as well.
std::optional<int64_t> readInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

int64_t SelfTestRoute::portOf(const std::string& address, int64_t fallback) {
    std::string_view last;
    std::string_view rest(address);
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        if (!piece.empty()) last = piece;
        // Needed for the last field: npos + 1 wraps to 0, so nothing would be removed and the loop
        // would not end.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (last.empty()) return fallback;
    return readInteger(last).value_or(fallback);
}

// The tests run in a fixed order, and the first that applies decides. A missing store override or
// model gives exit code 1, a port that may not be used gives 77. portIsFree is passed in, so the
// decision can be made without opening a socket.
std::optional<SelfTestRoute::Refusal> SelfTestRoute::refusal(
    bool storeOverridden, bool hasModel, const std::optional<std::string>& address,
    int64_t fallbackPort, const std::function<bool(int64_t)>& portIsFree) {
    if (!storeOverridden || !hasModel)
        return Refusal{"SELFTEST refused: set APP_STORE to a file in /tmp", 1};
    // Unset and empty are treated alike: both lead to the fallback port and are shown as unset in
    // the message.
    const std::string read = address.value_or("");
    const int64_t port = portOf(read, fallbackPort);
    // Compared by number before portIsFree is asked, so 4280 is refused even when nothing listens
    // there, and also when it was reached through the fallback.
    if (port == kInstalledEnginePort) {
        return Refusal{
            "SELFTEST refused: BRANTEL_CONTROL_ADDR=" +
                (read.empty() ? std::string("(unset \u2014 bare default)") : read) +
                " resolves to 4280, the daemon's default port \u2014 the installed daemon owns it "
                "on this machine; a self-test pointed at it mutates foreign state. Point it at a "
                "private test daemon instead (the 42062+ lane range), e.g. "
                "BRANTEL_CONTROL_ADDR=127.0.0.1:42063",
            77};
    }
    if (!portIsFree(port)) {
        return Refusal{"SELFTEST refused: BRANTEL_CONTROL_ADDR=" + read + " (" +
                           std::to_string(port) +
                           ") is owned by another daemon \u2014 a release self-test pointed at it "
                           "mutates foreign state. Point it at a free private port (the 42062+ "
                           "lane range) running a test daemon",
                       77};
    }
    return std::nullopt;
}

void SelfTestRoute::runIfRequested(const std::vector<std::string>& args,
                                   std::shared_ptr<AppModel> model) {
    if (!hasSwitch(args, "--selftest")) return;
    // Output to a pipe or file would otherwise be held back in a full buffer; with line buffering
    // a reader sees each line as it is finished.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* raw = std::getenv("BRANTEL_CONTROL_ADDR");
    const std::optional<std::string> address =
        raw != nullptr ? std::optional<std::string>(raw) : std::nullopt;
    if (auto refused = refusal(BrantelRuntime::Store::isOverridden(), model != nullptr, address,
                               BrantelKit::ControlClient::defaultPort(),
                               &BrantelKit::ControlClient::portIsFree)) {
        printLine(refused->line);
        // The status is set before quit() is called, and no check is recorded, so a refused run
        // prints its reason but no summary line.
        exitCode = refused->exitCode;
        QCoreApplication::quit();
        return;
    }
    SelfTestRun::drive(std::move(model));
}

// Points the shared presence store at scratch preferences, so it has to run before anything that
// should use them. The object is static: it is made on the first call and outlives it.
void SelfTestRoute::prepare() {
    static BrantelRuntime::Preferences scratch(
        QString::fromStdString(SelfTestWindows::scratchPreferences().string()));
    PresenceStore::useForShared(scratch);
}

// The detail is dropped when the check holds, so callers can pass it without testing the result
// first.
std::string SelfTestChecks::line(const std::string& name, bool holds, const std::string& detail) {
    if (holds) return "PASS " + name;
    return detail.empty() ? "FAIL " + name : "FAIL " + name + ": " + detail;
}

// With 40 checks and 2 failures this reads "SELFTEST FAIL 2 of 40 checks". A run that recorded
// nothing reads as a pass of 0 checks.
std::string SelfTestChecks::summaryLine(int64_t count, int64_t failures) {
    if (failures == 0) return "SELFTEST PASS " + std::to_string(count) + " checks";
    return "SELFTEST FAIL " + std::to_string(failures) + " of " + std::to_string(count) + " checks";
}

void SelfTestChecks::check(const std::string& name, bool holds, const std::string& detail) {
    ++checksRecorded;
    if (!holds) ++checksFailed;
    printLine(line(name, holds, detail));
}

// Touches neither counter, so a skip changes neither the summary nor the exit status.
void SelfTestChecks::skip(const std::string& name, const std::string& reason) {
    printLine("SKIP " + name + ": " + reason);
}

int64_t SelfTestChecks::count() { return checksRecorded; }
int64_t SelfTestChecks::failures() { return checksFailed; }

// Depth first in menu order: File with Export holding PDF, followed by Edit, gives File, Export,
// PDF, Edit. Submenus below the third level are not followed, and a null menu gives an empty list.
std::vector<QString> SelfTestChecks::mainMenuTitles(const QMenu* menu) {
    std::vector<QString> titles;
    if (menu == nullptr) return titles;
    for (const QAction* item : menu->actions()) {
        titles.push_back(item->text());
        const QMenu* second = item->menu();
        if (second == nullptr) continue;
        for (const QAction* sub : second->actions()) {
            titles.push_back(sub->text());
            if (const QMenu* third = sub->menu())
                for (const QAction* leaf : third->actions()) titles.push_back(leaf->text());
        }
    }
    return titles;
}

std::vector<QString> SelfTestChecks::mainMenuTitles() {
    return mainMenuTitles(AppCommands::mainMenu());
}

bool SelfTestChecks::performKeyEquivalentAudit(QMenu* menu) {
    if (menu == nullptr) return false;
    // Built by hand and given straight to the command code, so neither keyboard focus nor the
    // event loop plays a part in the answer. The last argument marks it as a first press, not an
    // auto-repeat.
    const QKeyEvent press(QEvent::KeyPress, Qt::Key_Comma, Qt::ControlModifier, QStringLiteral(","),
                          false);
    return AppCommands::performKeyEquivalent(*menu, press);
}

bool SelfTestChecks::performKeyEquivalentAudit() {
    return performKeyEquivalentAudit(AppCommands::mainMenu());
}

// The summary goes out before termination is asked for. quit() tells the event loop to end and
// then returns, so the login-item probe is still cleared after it. One failed check is enough for
// exit status 1.
void SelfTestChecks::endRun() {
    printLine(summaryLine(checksRecorded, checksFailed));
    SelfTestRoute::exitCode = checksFailed > 0 ? 1 : 0;
    QCoreApplication::quit();
    BrantelKit::LoginItem::setStatusProbeForTesting({});
}

}  // namespace Brantel
