// UpdateVoice: the application's view of the software-update cycle (readiness), the automatic-update
// preference and the marker that an update was once installed. Every change of readiness is
// computed by the pure reduce() and carried out by apply(), which answers the framework's pending
// install reply at the right moment.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"
#include "platform/desktop/update_framework.hpp"

namespace BrantelRuntime {
class Preferences;
}

namespace Brantel {

class UpdateVoice : public QObject {
    Q_OBJECT
  public:
    using Choice = brantel_platform::UpdateChoice;
    using Reply = brantel_platform::UpdateReply;

    struct Readiness {
        enum class Kind { found, downloading, ready, idle, checking, installing };
        Kind kind = Kind::idle;
        QString version;  // found, downloading, ready
        Reply reply;      // ready: the framework's pending reply

        static Readiness idle() { return {}; }
        static Readiness of(Kind k, QString v = {}, Reply r = {}) {
            return {k, std::move(v), std::move(r)};
        }
        // The reply is never compared.
        bool operator==(const Readiness& o) const { return kind == o.kind && version == o.version; }
    };

    struct Event {
        enum class Kind {
            found,
            userCheckStarted,
            downloadStarted,
            readyToInstall,
            installConfirmed,
            installDeferred,
            cycleEnded,
            installingStarted,
            reset
        };
        Kind kind;
        QString version;  // found
        static Event found(QString v) { return {Kind::found, std::move(v)}; }
        static Event of(Kind k) { return {k, {}}; }
    };

    struct Transition {
        Readiness readiness;
        std::optional<Choice> settle;
        bool operator==(const Transition&) const = default;
    };

    enum class OfferState { hidden, offered, settled };

    // The one instance, over the standard preferences.
    static UpdateVoice& shared();
    // An instance over `prefs` (tests).
    explicit UpdateVoice(BrantelRuntime::Preferences& prefs, QObject* parent = nullptr);

    static Transition reduce(const Readiness& current, const Event& event, const Reply& reply);
    void apply(const Event& event, Reply reply = {});

    const Readiness& readiness() const { return readiness_(); }
    // Sets readiness directly (the screenshot harness).
    void setReadiness(Readiness r) { readiness_.set(std::move(r)); }
    BrantelRuntime::ObservableSignal& readinessSignal() { return readiness_; }

    bool automaticUpdates() const { return automatic_(); }
    void setAutomaticUpdates(bool on);
    BrantelRuntime::ObservableSignal& automaticSignal() { return automatic_; }
    bool hasHandInstalled() const { return handInstalled_(); }
    BrantelRuntime::ObservableSignal& handInstalledSignal() { return handInstalled_; }

    OfferState offerState() const;
    std::optional<QString> offerLine() const;
    QString aboutUpdateLine() const;
    void acceptOffer();
    void declineOffer();
    void markHandInstalled();

    // Shows the install question when an update is ready; applies the answer when it closes.
    BrantelRuntime::Task<void> presentInstallAsk();
    // Stages a downloaded update of `version`: found, then ready with a reply that does nothing;
    // posts the update-ready notice unless suppressed.
    void stageDownloaded(const QString& version);
    void resetForSnapshots();

  private:
    bool offerAnswered() const;
    void rememberOfferAnswered();

    BrantelRuntime::Preferences& prefs_;
    BrantelRuntime::Observable<Readiness> readiness_;
    BrantelRuntime::Observable<bool> automatic_;
    BrantelRuntime::Observable<bool> handInstalled_;
    bool offerAnsweredThisRun_ = false;  // kept in memory while the store is overridden
};

// Posts the update-ready notice for `version` in its own GUI-thread turn, unless the screenshot
// harness runs or deliveries are suppressed.
void postUpdateReadyNotice(const QString& version);

}  // namespace Brantel
