// The self-test: a scripted run of the real application model, menus and windows against a
// private test engine, started with "--selftest". SelfTestRoute (launch_hooks.hpp) decides
// whether it may run at all; SelfTestChecks records each check as one PASS or FAIL line and ends
// the run with a SELFTEST summary line; SelfTestRun drives the script, one stretch after another,
// as one task on the GUI thread.
#pragma once

#include <QMenu>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/task.hpp"

namespace Brantel {

class AppModel;

namespace SelfTestRoute {
// The control port a self-test is pointed at (the engine's installed port when nothing is
// given), and why a run may not start there.
inline constexpr int64_t kInstalledEnginePort = 4280;

struct Refusal {
    std::string line;
    int exitCode = 0;
    bool operator==(const Refusal&) const = default;
};

// The port named by BRANTEL_CONTROL_ADDR as the self-test reads it: the last non-empty
// ":"-separated field as a decimal integer (a leading sign allowed); `fallback` when there is no
// field or it does not read.
int64_t portOf(const std::string& address, int64_t fallback);

// The start guard as a pure decision: none when the run may start. `address` is the variable's
// value, none when it is unset.
std::optional<Refusal> refusal(bool storeOverridden, bool hasModel,
                               const std::optional<std::string>& address, int64_t fallbackPort,
                               const std::function<bool(int64_t)>& portIsFree);
}  // namespace SelfTestRoute

namespace SelfTestChecks {
// Records one check and prints its line.
void check(const std::string& name, bool holds, const std::string& detail = {});
// Prints "SKIP <name>: <reason>" for a check this build cannot make; it is neither a pass nor a
// failure, and the summary does not count it.
void skip(const std::string& name, const std::string& reason);
// The line a check prints: "PASS <name>", "FAIL <name>" or "FAIL <name>: <detail>".
std::string line(const std::string& name, bool holds, const std::string& detail);
// "SELFTEST PASS <count> checks" or "SELFTEST FAIL <failures> of <count> checks".
std::string summaryLine(int64_t count, int64_t failures);
int64_t count();
int64_t failures();

// The titles of `menu`'s items, each followed by those of its submenu and theirs (three levels).
std::vector<QString> mainMenuTitles(const QMenu* menu);
std::vector<QString> mainMenuTitles();
// Whether `menu` answers Ctrl+comma (the settings shortcut) as a key press. The argument-less
// forms look at the application menu (AppCommands::mainMenu()).
bool performKeyEquivalentAudit(QMenu* menu);
bool performKeyEquivalentAudit();

// The end of a run: the summary line, the exit status, termination, the login-item probe gone.
void endRun();
}  // namespace SelfTestChecks

// What the stretches of one run share.
struct SelfTestContext {
    std::shared_ptr<AppModel> model;
    // Set by a stretch that ends the run early (the helper probe's failures).
    bool stop = false;
};

namespace SelfTestRun {
// One stretch of the script, in the order the run takes them.
struct Stretch {
    const char* name;
    BrantelRuntime::Task<void> (*run)(SelfTestContext& context);
};
std::vector<Stretch> stretches();

// Starts the whole script as one task on the GUI thread and returns at once.
void drive(std::shared_ptr<AppModel> model);

// Waits on the task's clock; the script's pauses for the application's own observers.
BrantelRuntime::Task<void> wait(double seconds);
// The switches of the run: on only when their value is exactly "1".
bool switchOn(const char* name);
}  // namespace SelfTestRun

namespace SelfTestHelperGate {
// Whether an installed helper counts as current against the bundled version: protocol 5, a
// bundled version, and an installed whole number at least the bundled one read as a whole
// number (a bundled version that is not one gives false).
bool expectation(int64_t protocol, const std::string& installed, const std::string& bundled);
}  // namespace SelfTestHelperGate

// The stretches.
namespace SelfTestStretches {
// Engine and destinations, then adoption.
BrantelRuntime::Task<void> engineAndAdoption(SelfTestContext& context);
// Bundle and build configuration, menus and commands, assistant surface, deep links, refresh
// probe, update wiring, About pane pins, update badge.
BrantelRuntime::Task<void> bundleAndMenus(SelfTestContext& context);
// The helper lane gate (and, on request, the live probe of the installed helper).
BrantelRuntime::Task<void> helperLaneGate(SelfTestContext& context);
}  // namespace SelfTestStretches

}  // namespace Brantel
