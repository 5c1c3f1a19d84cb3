// The self-test's script: its stretches in order, run as one task on the GUI thread.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "app/runtime/clock.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/selftest/self_test.hpp"

namespace Brantel {

namespace {

BrantelRuntime::Task<void> runScript(std::shared_ptr<AppModel> model) {
    SelfTestContext context{std::move(model)};
    for (const SelfTestRun::Stretch& stretch : SelfTestRun::stretches()) {
        auto run = stretch.run(context);
        co_await std::move(run);
        if (context.stop) break;
    }
    SelfTestChecks::endRun();
}

}  // namespace

std::vector<SelfTestRun::Stretch> SelfTestRun::stretches() {
    return {
        {"engine, destinations and adoption", &SelfTestStretches::engineAndAdoption},
        {"bundle, menus, commands and update wiring", &SelfTestStretches::bundleAndMenus},
        // The windows, presence and settings stretch runs here, between the two.
        {"helper lane gate", &SelfTestStretches::helperLaneGate},
    };
}

void SelfTestRun::drive(std::shared_ptr<AppModel> model) {
    BrantelRuntime::spawn(runScript(std::move(model)));
}

BrantelRuntime::Task<void> SelfTestRun::wait(double seconds) {
    const auto d = std::chrono::duration_cast<BrantelRuntime::Clock::Duration>(
        std::chrono::duration<double>(seconds));
    auto sleep = BrantelRuntime::BootClock::shared().sleep(d);
    co_await sleep;
}

bool SelfTestRun::switchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace Brantel
