/*
 * Keeps the form values of an access-key connection and runs one verification of them through the
 * kit's state machine. An edit stores the value, may derive the region from the endpoint or the
 * endpoint from the region, and then sends an edited event. A verification copies the values,
 * probes, sweeps and commits them on the worker pool, and turns each outcome into an event. The
 * changed signal tells a listener to read the model again. verifying_ locks the values during a
 * run and, with released_, decides when the model may delete itself.
 */
#include "app/connect-ui/guided_keys_model.hpp"

#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <cstdio>

#include "app/connect-ui/connect_format.hpp"
#include "app/connect-ui/connect_ui_strings.hpp"

namespace BrantelConnect {

using ConnectKit::GuidedKeysMachine::Event;
using ConnectKit::GuidedKeysMachine::ProbeState;

namespace {

// The values go in by position and the first four are all strings, so a swapped pair could still
// compile.
ConnectKit::S3Probe::Target targetOf(const GuidedKeysModel::Inputs& in) {
    return {in.endpoint, in.bucket, in.accessKey, in.secretKey, in.region};
}

// KeepEmptyParts turns "a..b" into "a", "", "b", which endpointProblem needs to find the gap;
// SkipEmptyParts gives "a", "b", which is enough for regionFrom.
std::vector<QString> labelsOf(const QString& host, Qt::SplitBehavior behavior) {
    const QStringList parts = host.split(QLatin1Char('.'), behavior);
    return {parts.begin(), parts.end()};
}

}  // namespace

GuidedKeysModel::GuidedKeysModel(ConnectKit::Provider provider,
                                 ConnectKit::ConnectionManager& manager, ConnectKit::Http& http,
                                 brantel_platform::Pasteboard& pasteboard, RunProbe runProbe,
                                 RunSweep runSweep, CommitConnection commit, QObject* parent)
    : QObject(parent),
      provider_(provider),
      manager_(manager),
      pasteboard_(pasteboard),
      runProbe_(std::move(runProbe)),
      runSweep_(std::move(runSweep)),
      commit_(std::move(commit)) {
    // The default functions hold pointers to the client and the manager, not to the model, so they
    // can finish on the pool after the model has gone. Both objects must outlive such a run.
    ConnectKit::Http* client = &http;
    // Each function is replaced only when it is empty, so a caller can supply one step and keep
    // the defaults for the others.
    if (!runProbe_) {
        runProbe_ = [client](const Inputs& in) -> brantel_engine::Result<ProbeOutcome, ProbeError> {
            ConnectKit::S3Probe probe(*client);
            auto result = probe.run(targetOf(in));
            // Only failure is filled here, which leads verifyAndSave to its probeFailed branch; a
            // supplied probe that leaves failure empty leads to runFailed.
            if (!result.ok()) return brantel_engine::Err{ProbeError{result.error(), std::nullopt}};
            return ProbeOutcome{result->probeKeyDeleted};
        };
    }
    if (!runSweep_) {
        runSweep_ = [client](const Inputs& in) {
            ConnectKit::S3Probe probe(*client);
            return probe.sweep(targetOf(in));
        };
    }
    if (!commit_) {
        ConnectKit::ConnectionManager* m = &manager_;
        commit_ = [m](const ConnectKit::ConnectState::Account& account,
                      const ConnectKit::S3Credentials& credentials)
            -> brantel_engine::Result<void, std::string> {
            auto done = m->commitConnection(account, std::nullopt, credentials);
            if (!done.ok()) return brantel_engine::Err{done.error().text()};
            return {};
        };
    }
}

// An event that the machine answers with no state is dropped, and a state equal to the present one
// sends no signal, so listeners hear of real changes only.
void GuidedKeysModel::send(const Event& event) {
    auto next = ConnectKit::GuidedKeysMachine::transition(state_, event);
    if (next && !(*next == state_)) {
        state_ = std::move(*next);
        emit changed();
    }
}

void GuidedKeysModel::release() {
    // The parent goes first: a QObject deletes its children when it is destroyed, which would end
    // a model whose verification still runs.
    setParent(nullptr);
    released_ = true;
    if (!verifying_) deleteLater();
}

// The flag falls before the signal, so that a listener already reads an editable form. deleteLater
// waits for the event loop, so the coroutine that called this can still return on a living object.
void GuidedKeysModel::endVerifying() {
    verifying_ = false;
    emit changed();
    if (released_) deleteLater();
}

void GuidedKeysModel::setText(std::string& slot, const std::string& text) {
    if (slot != text) {
        slot = text;
        emit changed();
    }
}

// The text is stored even when it is no usable URL. The region is overwritten only when the host
// yields one, so a region typed by hand survives an endpoint that names none.
void GuidedKeysModel::setEndpoint(const std::string& text) {
    if (verifying_) return;
    setText(endpoint_, text);
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) {
        if (auto derived = regionFrom(url.host().toStdString(), provider_)) {
            setText(region_, *derived);
        }
    }
    send(Event::edited());
}

// The "x" only asks whether the provider makes endpoints from regions at all. Emptying an endpoint
// typed by hand lets it follow the region again.
bool GuidedKeysModel::endpointFollowsRegion() const {
    return provider_.regionEndpoint("x").has_value() &&
           (endpoint_.empty() || endpoint_ == madeEndpoint_);
}

void GuidedKeysModel::prefillEndpoint() {
    // Only a form with nothing to fill in (no region, label or port) is the scheme alone.
    const std::string entry = provider_.keyEntryEndpoint();
    if (endpoint_.empty() && entry == "https://") setEndpoint(entry);
}

void GuidedKeysModel::edit(Field field, const std::string& text) {
    if (verifying_) return;
    switch (field) {
        case Field::bucket: setText(bucket_, text); break;
        case Field::region:
            // This must be asked before madeEndpoint_ is replaced, since it compares endpoint_
            // with the one made last. The new endpoint is stored with setText and not setEndpoint,
            // which would derive a region from it and overwrite the one being typed.
            if (endpointFollowsRegion()) {
                madeEndpoint_ = provider_.regionEndpoint(text).value_or(std::string());
                setText(endpoint_, madeEndpoint_);
            }
            setText(region_, text);
            break;
        case Field::accessKey: setText(accessKey_, text); break;
        case Field::secretKey: setText(secretKey_, text); break;
    }
    send(Event::edited());
}

// For the Amazon S3, Wasabi and B2 cases "s3.us-east-1.example.com" gives "us-east-1", as a
// leading "s3" is stepped over, and "eu-1.example.com" gives "eu-1".
std::optional<std::string> GuidedKeysModel::regionFrom(std::string_view host,
                                                       ConnectKit::Provider provider) {
    const auto labels = labelsOf(QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())),
                                 Qt::SkipEmptyParts);
    // Three labels keep a bare "example.com" from passing for a region, and make sure that
    // labels[1] exists below.
    if (labels.size() < 3) return std::nullopt;
    using P = ConnectKit::Provider;
    switch (provider.value()) {
        case P::digitalocean: return labels[0].toStdString();
        case P::b2:
        case P::wasabi:
        case P::s3:
            return (labels[0] == QLatin1String("s3") ? labels[1] : labels[0]).toStdString();
        case P::r2:
        case P::minio:
        case P::other: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> GuidedKeysModel::endpointProblem(const std::string& endpoint) {
    const QString text = QString::fromStdString(endpoint);
    const QUrl url(text, QUrl::StrictMode);
    // The prefix test is case-sensitive, and the cut after eight characters below relies on it.
    if (!url.isValid() || !text.startsWith(QLatin1String("https://")) || url.host().isEmpty()) {
        return uiText("guidedkeys.endpoint.missing.host");
    }
    // The host as typed (QUrl drops an empty label in some forms): after the scheme, before the
    // first ":", "/", "?" or "#".
    QString typed = text.mid(8);
    const qsizetype stop = typed.indexOf(QRegularExpression(QStringLiteral("[:/?#]")));
    if (stop >= 0) typed = typed.left(stop);
    if (const qsizetype at = typed.lastIndexOf(QLatin1Char('@')); at >= 0) typed = typed.mid(at + 1);
    for (const QString& label : labelsOf(typed, Qt::KeepEmptyParts)) {
        if (label.isEmpty()) return uiText("guidedkeys.endpoint.missing.host");
    }
    return std::nullopt;
}

// The region is not asked for: verifyAndSave passes an empty one on as no region. missingText
// makes the same four tests, and the two must stay in step, or the form could be refused without a
// reason shown.
bool GuidedKeysModel::formValid() const {
    return !endpointProblem(endpoint_) && !bucket_.empty() && !accessKey_.empty() &&
           !secretKey_.empty();
}

std::optional<QString> GuidedKeysModel::missingText() const {
    QStringList missing;
    if (endpointProblem(endpoint_)) {
        // Where the endpoint is made from the region, the region is what to fix.
        missing << uiText(endpointFollowsRegion() ? "guidedkeys.missing.region"
                                                  : "guidedkeys.missing.endpoint");
    }
    if (bucket_.empty()) missing << uiText("guidedkeys.missing.bucket");
    if (accessKey_.empty()) missing << uiText("guidedkeys.missing.accesskey");
    if (secretKey_.empty()) missing << uiText("guidedkeys.missing.secret");
    if (missing.isEmpty()) return std::nullopt;
    return uiFormat("guidedkeys.missing", {missing.join(QStringLiteral(", ")).toStdString()});
}

// The flag stays set for the life of the model, and verifyAndSave then leaves the clipboard alone
// after a save.
void GuidedKeysModel::clearClipboard() {
    pasteboard_.clear();
    if (!secretCleared_) {
        secretCleared_ = true;
        emit changed();
    }
}

void GuidedKeysModel::copyPolicy() {
    pasteboard_.clear();
    pasteboard_.setText(QString::fromStdString(provider_.iamPolicy(bucket_)));
    if (!policyCopied_) {
        policyCopied_ = true;
        emit changed();
    }
}

ConnectKit::ConnectState::Account GuidedKeysModel::accountFor(ConnectKit::Provider provider,
                                                              const Inputs& inputs) {
    ConnectKit::ConnectState::Account account;
    account.provider = std::string(provider.rawValue());
    account.bucket = inputs.bucket;
    account.endpoint = inputs.endpoint;
    // The name joins provider and bucket only, so another endpoint for the same bucket gives the
    // same name.
    account.keychainAccount = std::string(provider.rawValue()) + ":" + inputs.bucket;
    return account;
}

// The values are not checked here; the caller asks formValid first, as the sheet does by enabling
// its button.
BrantelRuntime::Task<void> GuidedKeysModel::verifyAndSave() {
    // Turns null when the model is destroyed, so it is tested after each co_await before a member
    // is touched.
    QPointer<GuidedKeysModel> self(this);
    send(Event::beginProbe());
    if (state_.probe.kind != ProbeState::Kind::running) co_return;
    const Inputs inputs{endpoint_, bucket_, accessKey_, secretKey_,
                        region_.empty() ? std::nullopt : std::optional<std::string>(region_)};
    // Set only after the early return above, because endVerifying alone clears it; each later exit
    // with the model still alive goes through there.
    verifying_ = true;
    emit changed();

    // Each step's function is copied out of the model, so that the work on the pool never reads a
    // member.
    auto probe = runProbe_;
    auto probeCall = BrantelRuntime::onPool([probe, inputs] { return probe(inputs); });
    auto probed = co_await probeCall;
    if (!self) co_return;
    if (!probed.ok()) {
        const ProbeError& error = probed.error();
        if (error.failure) {
            send(Event::probeFailed(error.failure->description()));
        } else {
            send(Event::runFailed(ConnectFormat::errorLine(error.description).toStdString()));
        }
        endVerifying();
        co_return;
    }

    // Runs only after a good probe, and what it returns does not change the outcome.
    auto sweep = runSweep_;
    auto sweepCall = BrantelRuntime::onPool([sweep, inputs] { return sweep(inputs); });
    const std::vector<std::string> swept = co_await sweepCall;
    if (!self) co_return;
    // The swept objects are gone: nothing is left for the person to do about them.
    if (!swept.empty()) {
        std::fprintf(stderr, "connect: removed %zu leftover probe objects\n", swept.size());
    }
    // Sent after the sweep, so the form shows the running state through both steps. A test file
    // left behind changes the wording, not the success.
    send(Event::probeSucceeded(
        probed->probeKeyDeleted
            ? "Verified \u2014 the test file round-tripped byte for byte."
            : "Verified. One test file could not be deleted; the sweep retries next connect."));

    // Built from the copied inputs, so what is committed is what was probed.
    const auto account = accountFor(provider_, inputs);
    const ConnectKit::S3Credentials credentials{inputs.accessKey, inputs.secretKey};
    auto commit = commit_;
    auto commitCall = BrantelRuntime::onPool(
        [commit, account, credentials] { return commit(account, credentials); });
    auto committed = co_await commitCall;
    if (!self) co_return;
    if (!committed.ok()) {
        send(Event::saveFailed(ConnectFormat::errorLine(std::nullopt).toStdString()));
        endVerifying();
        co_return;
    }
    send(Event::saveSucceeded());
    // Clears a secret that may have been pasted, unless the person has already cleared it, since
    // the clipboard may hold something else by now. A failed save does not reach this line.
    if (!secretCleared_) pasteboard_.clear();
    endVerifying();
}

}  // namespace BrantelConnect
