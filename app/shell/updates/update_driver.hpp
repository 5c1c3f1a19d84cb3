// UpdateDriver: the user driver the application hands to the update framework. It shows no window
// of the framework's; every callback becomes an event of the update state, and the framework's
// questions are answered here.
#pragma once

#include "platform/desktop/update_framework.hpp"

namespace Brantel {

class UpdateVoice;

class UpdateDriver final : public brantel_platform::UpdateUserDriver {
  public:
    explicit UpdateDriver(UpdateVoice& voice) : voice_(voice) {}

    void permissionRequest(std::function<void(bool, bool)> reply) override;
    void userCheckStarted(std::function<void()> cancel) override;
    void updateFound(const brantel_platform::UpdateItem& item,
                     brantel_platform::UpdateReply reply) override;
    void noUpdateFound(const brantel_platform::UpdateError& error,
                       std::function<void()> acknowledge) override;
    void updaterFailed(const brantel_platform::UpdateError& error,
                       std::function<void()> acknowledge) override;
    void downloadStarted(std::function<void()> cancel) override;
    void readyToInstall(brantel_platform::UpdateReply reply) override;
    void installing(bool applicationTerminated, std::function<void()> retry) override;
    void installedAndRelaunched(bool relaunched, std::function<void()> acknowledge) override;

  private:
    UpdateVoice& voice_;
    bool personAsked_ = false;  // the cycle under way was started by the person
};

}  // namespace Brantel
