// ActivationPolicy: whether the application shows in the task bar (a regular application), only
// in the tray (an accessory), or nowhere (prohibited, the screenshot mode). Linux has no such
// switch: the production policy records what was set, as the fake does.
#pragma once

#include <vector>

namespace brantel_platform {

enum class Presence { accessory, regular, prohibited };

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

// The production stand-in: the record is the whole effect.
using RecordingActivationPolicy = FakeActivationPolicy;

}  // namespace brantel_platform
