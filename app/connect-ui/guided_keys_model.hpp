// The model behind the access-key sheet: the five form values, the region read from the
// endpoint, whether the form may be sent, and one verification (probe, sweep, commit) whose every
// step is an event of the kit's access-key form machine.
#pragma once

// The kit's headers come before Qt's: the manager has a member named like Qt's `emit` keyword.
#include "app/connect/connection_manager.hpp"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "app/connect/guided_keys_machine.hpp"
#include "app/connect/provider.hpp"
#include "app/connect/s3_probe.hpp"
#include "app/runtime/task.hpp"
#include "base/result.hpp"
#include "platform/desktop/pasteboard.hpp"

namespace BrantelConnect {

class GuidedKeysModel : public QObject {
    Q_OBJECT
  public:
    enum class Field { bucket, region, accessKey, secretKey };

    struct ProbeOutcome {
        bool probeKeyDeleted = false;
    };

    // The five values one verification works with, read once when it starts.
    struct Inputs {
        std::string endpoint;
        std::string bucket;
        std::string accessKey;
        std::string secretKey;
        std::optional<std::string> region;
    };

    // The probe's failure: one of its own, or another error's line.
    struct ProbeError {
        std::optional<ConnectKit::S3Probe::Failure> failure;
        std::optional<std::string> description;
    };

    // These run on the worker pool (they may block on the network or the Secret Service).
    using RunProbe = std::function<brantel_engine::Result<ProbeOutcome, ProbeError>(const Inputs&)>;
    using RunSweep = std::function<std::vector<std::string>(const Inputs&)>;
    using CommitConnection = std::function<brantel_engine::Result<void, std::string>(
        const ConnectKit::ConnectState::Account&, const ConnectKit::S3Credentials&)>;

    // Missing functions get the defaults: the kit's probe and sweep over `http`, and the
    // manager's commit.
    GuidedKeysModel(ConnectKit::Provider provider, ConnectKit::ConnectionManager& manager,
                    ConnectKit::Http& http, brantel_platform::Pasteboard& pasteboard,
                    RunProbe runProbe = {}, RunSweep runSweep = {},
                    CommitConnection commit = {}, QObject* parent = nullptr);

    const ConnectKit::GuidedKeysMachine::State& state() const { return state_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::string& bucket() const { return bucket_; }
    const std::string& region() const { return region_; }
    const std::string& accessKey() const { return accessKey_; }
    const std::string& secretKey() const { return secretKey_; }
    bool secretCleared() const { return secretCleared_; }
    bool policyCopied() const { return policyCopied_; }
    ConnectKit::Provider provider() const { return provider_; }
    // A verification is running: the form is read-only until it ends.
    bool verifying() const { return verifying_; }

    void setEndpoint(const std::string& text);
    void edit(Field field, const std::string& text);
    // What a fresh form's endpoint holds (once, while it is empty): for a provider whose
    // endpoint names a region, nothing until a region is typed; for one whose template leaves a
    // label or a port to fill in (Cloudflare R2, MinIO), nothing (the field's placeholder shows
    // the form); otherwise the scheme to go on from ("https://").
    void prefillEndpoint();
    // While the person has typed no endpoint of their own (it is empty or the one made last), a
    // region typed makes the endpoint: the provider's endpoint in that region, or none while the
    // region is empty or cannot stand in a host name. Never a template with an empty label.
    bool endpointFollowsRegion() const;

    static std::optional<std::string> regionFrom(std::string_view host,
                                                 ConnectKit::Provider provider);
    // The endpoint's problem, or nothing when it is fit to send: it must parse, start with
    // "https://" and name a host with no empty label.
    static std::optional<QString> endpointProblem(const std::string& endpoint);
    bool formValid() const;
    // While the form is not valid, the line that says what it still needs ("Still needed to
    // connect: the bucket, the secret."); nothing once it is.
    std::optional<QString> missingText() const;

    void clearClipboard();
    void copyPolicy();
    // Probes exactly the values it read when it started and commits exactly those.
    BrantelRuntime::Task<void> verifyAndSave();
    // The sheet lets go of its model: it leaves its parent and is deleted once no verification
    // runs (at once when none does). A verification under way still ends, so keys it proves are
    // committed although the sheet is gone.
    void release();

    // The account a verification of `inputs` commits.
    static ConnectKit::ConnectState::Account accountFor(ConnectKit::Provider provider,
                                                        const Inputs& inputs);

  signals:
    void changed();

  private:
    void send(const ConnectKit::GuidedKeysMachine::Event& event);
    // The verification has ended: the form is editable again, and a released model goes.
    void endVerifying();
    void setText(std::string& slot, const std::string& text);

    ConnectKit::Provider provider_;
    ConnectKit::ConnectionManager& manager_;
    brantel_platform::Pasteboard& pasteboard_;
    ConnectKit::GuidedKeysMachine::State state_;
    std::string endpoint_, bucket_, region_, accessKey_, secretKey_;
    // The endpoint the region made last (empty: none).
    std::string madeEndpoint_;
    bool secretCleared_ = false;
    bool policyCopied_ = false;
    bool verifying_ = false;
    bool released_ = false;
    RunProbe runProbe_;
    RunSweep runSweep_;
    CommitConnection commit_;
};

}  // namespace BrantelConnect
