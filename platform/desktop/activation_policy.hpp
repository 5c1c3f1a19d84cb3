// ActivationPolicy: whether the application shows in the task bar (a regular application) or only
// in the tray (an accessory).
#pragma once

#include <vector>

namespace brantel_platform {

enum class Presence { accessory, regular };

class ActivationPolicy {
  public:
    virtual ~ActivationPolicy() = default;
    virtual void set(Presence presence) = 0;
    virtual Presence current() const = 0;
    virtual void activate() = 0;
};

class FakeActivationPolicy final : public ActivationPolicy {
  public:
    void set(Presence p) override {
        presence = p;
        changes.push_back(p);
    }
    Presence current() const override { return presence; }
    void activate() override { ++activations; }
    Presence presence = Presence::accessory;
    std::vector<Presence> changes;
    int activations = 0;
};

}  // namespace brantel_platform
