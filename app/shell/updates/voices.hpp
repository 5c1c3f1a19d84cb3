// Voices: the application's user notifications (one category with one action, and the notice that
// a downloaded update is ready to install). VoiceDelegate: what a click on a notice does.
#pragma once

#include <QString>
#include <functional>

namespace brantel_platform {
class Notifier;
}

namespace Brantel {

namespace Voices {

inline constexpr const char* kCategory = "brantel.update-ready";
inline constexpr const char* kRequest = "brantel.update-ready";
inline constexpr const char* kInstallAction = "brantel.install-update";

// While true, updateReady() posts nothing and its callers skip their posting.
inline bool suppressDeliveriesForTesting = false;

// The notification centre: the desktop's notification service, made on first use, unless a test
// set another one.
brantel_platform::Notifier& center();
// Sets the centre a test uses (none: the desktop's again); answers the one set before.
brantel_platform::Notifier* setCenterForTesting(brantel_platform::Notifier* notifier);

// Registers the update-ready category and its install action.
void armCategories();
// Whether notices may be posted (the notification service answers).
void ensureAuthorized(std::function<void(bool granted)> done);
// Posts the update-ready notice for `versionText` (one notice at a time: a newer one replaces it).
void updateReady(const QString& versionText);

}  // namespace Voices

class VoiceDelegate {
  public:
    static VoiceDelegate& shared();
    // Becomes the centre's handler of clicks.
    void install();
    // A click with `action` ("" or "default" for the notice itself); `completion` runs once the
    // handling has finished, in every case.
    void didReceive(const QString& action, std::function<void()> completion);
};

}  // namespace Brantel
