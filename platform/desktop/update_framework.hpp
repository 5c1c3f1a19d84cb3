// UpdateFramework: the software-update framework (start, the automatic-check switch, a user check
// and an information-only check). Linux has none; the fake records what was asked.
#pragma once

#include <QString>
#include <vector>

namespace brantel_platform {

class UpdateFramework {
  public:
    virtual ~UpdateFramework() = default;
    virtual bool start() = 0;
    virtual void setAutomaticChecks(bool on) = 0;
    virtual bool automaticChecks() const = 0;
    virtual void checkForUpdates() = 0;
    virtual void checkForUpdateInformation() = 0;
};

class FakeUpdateFramework final : public UpdateFramework {
  public:
    bool start() override {
        calls.push_back("start");
        return startSucceeds;
    }
    void setAutomaticChecks(bool on) override {
        automatic = on;
        calls.push_back(on ? "automatic:on" : "automatic:off");
    }
    bool automaticChecks() const override { return automatic; }
    void checkForUpdates() override { calls.push_back("check"); }
    void checkForUpdateInformation() override { calls.push_back("checkInformation"); }

    bool startSucceeds = true;
    bool automatic = false;
    std::vector<QString> calls;
};

}  // namespace brantel_platform
