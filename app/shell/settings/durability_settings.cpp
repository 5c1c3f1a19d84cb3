/*
 * Shows the engine's latest readings as a settings pane: engine facts, the session's byte counts
 * and a sentence explaining those counts. Data flows one way, from the model's readings through
 * `rebuild()` into labels, and each change signal discards the old widgets and builds new ones.
 * Without a fresh reading that carries a status, a single placeholder section takes the place of
 * all this. The static helpers hold the arithmetic and wording and depend only on their arguments,
 * apart from the text lookup and the default locale.
 */
#include "app/shell/settings/durability_settings.hpp"

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/kit/byte_format.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/settings_strings.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;
namespace CW = BrantelKit::ControlWire;

namespace {

QString bytes(int64_t n) { return QString::fromStdString(BrantelKit::ByteFormat::text(n)); }

}  // namespace

// Picks one of three sentences. Absent durability, an unknown `r2Backing` and a false one all end
// in the "nor2" text, since the comparison with true fails for an empty optional.
QString DurabilityNote::text(const std::optional<CW::Durability>& durability,
                             std::optional<bool> r2Backing) {
    if (durability && r2Backing == true) {
        const int64_t waiting = durability->ackedBytes - durability->durableBytes;
        // A durable count ahead of the acknowledged one gives a negative difference, which counts
        // as settled too: 100 acknowledged and 120 durable is -20, so no negative size reaches the
        // text.
        if (waiting < 1) return settingsText("durability.explainer.settled");
        return settingsText("durability.explainer.pending",
                            {BrantelKit::ByteFormat::text(waiting)});
    }
    return settingsText("durability.explainer.nor2");
}

// Clamped at zero, so the waiting row agrees with the settled sentence when the durable count is
// the larger.
int64_t DurabilitySettings::waitingBytes(const CW::Durability& d) {
    return std::max<int64_t>(0, d.ackedBytes - d.durableBytes);
}

// Formats days, hours and minutes in the default locale's narrow style, leaving out zero units. A
// negative input or any ICU failure yields the plain count instead, such as "-5s".
QString DurabilitySettings::uptimeText(int64_t seconds) {
    const QString fallback = QString::number(seconds) + QStringLiteral("s");
    if (seconds < 0) return fallback;
    // Each remainder strips the larger units before dividing: 93784 seconds gives 1 day, 2 hours
    // and 3 minutes, and the last 4 seconds are dropped.
    const int64_t days = seconds / 86400, hours = seconds % 86400 / 3600,
                  minutes = seconds % 3600 / 60;
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat format(icu::Locale::getDefault(), UMEASFMT_WIDTH_NARROW, status);
    if (U_FAILURE(status)) return fallback;
    std::vector<icu::Measure> parts;
    // The shared `status` makes the first failure stop later additions. `Measure` adopts the unit
    // pointer, so nothing here deletes it.
    auto add = [&](int64_t n, icu::MeasureUnit* unit) {
        if (U_FAILURE(status) || unit == nullptr) return;
        parts.emplace_back(icu::Formattable(static_cast<int64_t>(n)), unit, status);
    };
    if (days > 0) add(days, icu::MeasureUnit::createDay(status));
    if (hours > 0) add(hours, icu::MeasureUnit::createHour(status));
    // Under a minute no larger unit was added, so zero minutes goes in to keep the list from being
    // empty: 40 seconds reads as 0 minutes, while 7200 shows hours alone.
    if (minutes > 0 || parts.empty()) add(minutes, icu::MeasureUnit::createMinute(status));
    if (U_FAILURE(status) || parts.empty()) return fallback;
    icu::UnicodeString out;
    icu::FieldPosition pos;
    format.formatMeasures(parts.data(), static_cast<int32_t>(parts.size()), out, pos, status);
    if (U_FAILURE(status) || out.isEmpty()) return fallback;
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

DurabilitySettings::DurabilitySettings(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("durabilitySettings");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(16);
    // The signal reports only later changes, hence the direct call below for the first fill. Both
    // need `column_` to be in place already.
    connect(&model_->readings(), &BrantelRuntime::ObservableSignal::changed, this,
            &DurabilitySettings::rebuild);
    rebuild();
}

// Replaces the whole content, so pointers to the pane's sections or labels must not be kept across
// a change of readings.
void DurabilitySettings::rebuild() {
    BrantelConnect::clearLayout(column_);
    const DaemonReadings& r = model_->readings()();
    // This early return is what makes the dereference of `r.status` below valid: a fresh reading
    // can still lack a status.
    if (r.c != DaemonReadings::Case::fresh || !r.status) {
        auto* section = new FormSection(settingsText("Durability"), this);
        const QString description =
            r.c == DaemonReadings::Case::unread
                ? QStringLiteral("Open Brantel from the menu bar, then look here again.")
                : QString::fromStdString(r.advice);
        section->rows()->addWidget(new EmptyStateView(
            "checkmark.seal", settingsText("durability.no-engine-readings-yet"), description,
            section));
        column_->addWidget(section);
        return;
    }
    const CW::Status& s = *r.status;
    auto* engine = new FormSection(settingsText("Engine"), this);
    engine->setObjectName("engineSection");
    engine->rows()->addWidget(labelledRow(settingsText("Engine version"),
                                          QString::fromStdString(s.version), engine, false,
                                          "engineVersion"));
    // Only the first share is named; the dash covers an empty list, on which `front()` would be
    // undefined.
    const std::string share = s.listener.shares.empty() ? "-" : s.listener.shares.front();
    engine->rows()->addWidget(labelledRow(
        settingsText("Listener"),
        settingsText("durability.port-share", {std::to_string(s.listener.port), share}), engine,
        false, "listener"));
    engine->rows()->addWidget(labelledRow(settingsText("Daemon uptime"), uptimeText(s.uptimeSecs),
                                          engine, false, "uptime"));
    column_->addWidget(engine);

    auto* session = new FormSection(settingsText("This session"), this);
    session->setObjectName("sessionSection");
    session->rows()->setSpacing(4);
    session->rows()->addWidget(labelledRow(settingsText("durability.durable-in-storage"),
                                           bytes(s.durability.durableBytes), session, false,
                                           "durableBytes", TextStyle::callout));
    session->rows()->addWidget(labelledRow(settingsText("durability.acknowledged-to-time-machine"),
                                           bytes(s.durability.ackedBytes), session, false,
                                           "ackedBytes", TextStyle::callout));
    session->rows()->addWidget(labelledRow(settingsText("durability.waiting-on-storage"),
                                           bytes(waitingBytes(s.durability)), session, false,
                                           "waitingBytes", TextStyle::callout));
    column_->addWidget(session);

    auto* meaning = new FormSection(settingsText("durability.what-these-numbers-mean"), this);
    // The note takes the raw durability, not the clamped figure, and does its own subtraction.
    QLabel* note = styledLabel(DurabilityNote::text(s.durability, s.r2Backing), meaning,
                               TextStyle::callout, true);
    note->setObjectName("durabilityNote");
    meaning->rows()->addWidget(note);
    column_->addWidget(meaning);
}

}  // namespace Brantel
