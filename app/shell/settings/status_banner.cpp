/*
 * Shows a warning above a settings pane while the daemon's readings are absent or not fresh, and
 * hides it once they are. Each change of the model's readings runs update, which works out the
 * cause again and rewrites the labels. The button only asks the model for a new reading; the
 * banner goes away when that reading arrives fresh.
 */
#include "app/shell/settings/status_banner.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/runtime/glyphs.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/settings_strings.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;

namespace {

class WarningGlyph : public QWidget {
  public:
    explicit WarningGlyph(QWidget* parent) : QWidget(parent) {
        setObjectName("bannerSymbol");
        setFixedSize(16, 16);
    }

  protected:
    // The colour is resolved at each paint, so it follows a change of appearance.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        BrantelRuntime::Glyphs::paint(p, QRectF(rect()), "exclamationmark.triangle.fill",
                                      Surfaces::failure().resolve(this));
    }
};

}  // namespace

QString StatusBanner::title(Cause) { return settingsText("settings.banner.daemon.title"); }
QString StatusBanner::action(Cause) { return settingsText("settings.banner.daemon.action"); }

// Unwraps the model's current readings for the overload below, which needs no model and can be
// called with plain values.
std::optional<StatusBanner::Cause> StatusBanner::cause(const AppModel& model, SettingsTab pane) {
    const DaemonReadings& r = model.readings()();
    return cause(r.status, r.adviceIfAny(), pane);
}

std::optional<StatusBanner::Cause> StatusBanner::cause(
    const std::optional<BrantelKit::ControlWire::Status>& status,
    const std::optional<std::string>& connectionError, SettingsTab) {
    // No status at all is a cause by itself. A status that is present still counts as one unless
    // DaemonReadings::make classes it as fresh given the connection error. The pane is not used,
    // so every pane gets the same answer.
    if (!status) return Cause::daemon;
    if (DaemonReadings::make(status, connectionError).c != DaemonReadings::Case::fresh)
        return Cause::daemon;
    return std::nullopt;
}

// Advice that comes with the readings is more specific, so it replaces the standing sentence.
QString StatusBanner::sentence(const DaemonReadings& r) {
    if (const auto advice = r.adviceIfAny()) return QString::fromStdString(*advice);
    return settingsText("settings.banner.daemon.sentence");
}

StatusBanner::StatusBanner(std::shared_ptr<AppModel> model, SettingsTab pane, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), pane_(pane) {
    setObjectName("statusBanner");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 0);
    box_ = new RoundedPanel(false, this);
    outer->addWidget(box_);
    auto* column = new QVBoxLayout(box_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    auto* head = new QHBoxLayout;
    head->setSpacing(4);
    head->addWidget(new WarningGlyph(box_));
    title_ = styledLabel(QString(), box_, TextStyle::headline);
    title_->setObjectName("bannerTitle");
    head->addWidget(title_, 1);
    column->addLayout(head);
    sentence_ = styledLabel(QString(), box_, TextStyle::callout, true);
    sentence_->setObjectName("bannerSentence");
    column->addWidget(sentence_);
    auto* actions = new QHBoxLayout;
    action_ = kitButton(ButtonRole::secondary, QString(), box_, BrantelRuntime::TextStyle::callout);
    action_->setObjectName("bannerAction");
    actions->addWidget(action_);
    actions->addStretch(1);
    column->addLayout(actions);
    setAccessibleName(settingsText("settings.banner.daemon.title"));
    connect(action_, &QPushButton::clicked, this, &StatusBanner::act);
    connect(&model_->readings(), &BrantelRuntime::ObservableSignal::changed, this,
            &StatusBanner::update);
    // Sets the first state, as the connection above only reports later changes.
    update();
}

void StatusBanner::act() {
    if (cause_) model_->refreshNow();
}

// The labels keep their last words while the banner is hidden, so these two go by cause_ and
// return an empty string then.
QString StatusBanner::titleText() const { return cause_ ? title_->text() : QString(); }
QString StatusBanner::sentenceText() const { return cause_ ? sentence_->text() : QString(); }

// This hides QWidget::update: calling update() on a banner reads the model again instead of
// scheduling a repaint.
void StatusBanner::update() {
    cause_ = cause(*model_, pane_);
    if (!cause_) {
        hide();
        return;
    }
    title_->setText(title(*cause_));
    sentence_->setText(sentence(model_->readings()()));
    action_->setText(action(*cause_));
    show();
}

}  // namespace Brantel
