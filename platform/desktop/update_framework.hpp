// UpdateFramework: the software-update framework (start, the automatic-check switch, a user check
// and an information-only check), with the callbacks it makes into the application's user driver
// and into an optional delegate. The fake records what was asked.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace brantel_platform {

// The person's choice handed to a pending reply of the framework.
enum class UpdateChoice { skip, install, dismiss };
using UpdateReply = std::function<void(UpdateChoice)>;

// An update the feed offers.
struct UpdateItem {
    QString displayVersion;
    QString title;  // empty: the feed gave none
    std::int64_t build = 0;
    bool operator==(const UpdateItem&) const = default;
};

// A failed or empty cycle, as the framework reports it.
struct UpdateError {
    QString domain;
    int code = 0;
    QString description;
    bool operator==(const UpdateError&) const = default;
};

// The callbacks the framework makes while it works (on the GUI thread), in the order it makes
// them; the ones the application has nothing to do with have empty defaults.
class UpdateUserDriver {
  public:
    virtual ~UpdateUserDriver() = default;
    // May the framework check by itself, and send a system profile?
    virtual void permissionRequest(std::function<void(bool automatic, bool profile)> reply) = 0;
    virtual void userCheckStarted(std::function<void()> cancel) = 0;
    virtual void updateFound(const UpdateItem& item, UpdateReply reply) = 0;
    virtual void releaseNotesArrived() {}
    virtual void releaseNotesFailed() {}
    virtual void noUpdateFound(const UpdateError& error, std::function<void()> acknowledge) = 0;
    virtual void updaterFailed(const UpdateError& error, std::function<void()> acknowledge) = 0;
    virtual void downloadStarted(std::function<void()> cancel) = 0;
    virtual void expectedDownloadLength(std::int64_t) {}
    virtual void downloadDataReceived(std::int64_t) {}
    virtual void extractionStarted() {}
    virtual void extractionProgress(double) {}
    virtual void readyToInstall(UpdateReply reply) = 0;
    virtual void installing(bool applicationTerminated, std::function<void()> retry) = 0;
    virtual void installedAndRelaunched(bool relaunched, std::function<void()> acknowledge) = 0;
    virtual void dismissInstallation() {}
};

// What an information-only check reports to the updater's delegate.
class UpdateDelegate {
  public:
    virtual ~UpdateDelegate() = default;
    virtual void foundValidUpdate(const UpdateItem& item) = 0;
    virtual void didNotFindUpdate() = 0;
    // The cycle ended; with the error when it failed.
    virtual void cycleFinished(const std::optional<UpdateError>& error) = 0;
};

class UpdateFramework {
  public:
    virtual ~UpdateFramework() = default;
    virtual bool start() = 0;
    virtual void setAutomaticChecks(bool on) = 0;
    virtual bool automaticChecks() const = 0;
    // A check the person asked for: it reports through the user driver.
    virtual void checkForUpdates() = 0;
    // A background check that shows nothing and reports only to the delegate.
    virtual void checkForUpdateInformation() = 0;
};

// Makes the framework's updater with the application's user driver and an optional delegate.
using UpdateFrameworkFactory = std::function<UpdateFramework*(UpdateUserDriver& driver,
                                                              UpdateDelegate* delegate)>;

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
