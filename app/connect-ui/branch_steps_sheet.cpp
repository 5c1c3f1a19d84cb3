/*
 * Shows a sign-in to a storage provider as numbered steps and passes the user's choices to a
 * wizard model, which does the work. Control runs in a loop: the model reports a change, the sheet
 * rebuilds its step rows from the model's current shape, and the controls in those rows call back
 * into the model. The model's run begins when the sheet is first shown, not when it is built. A
 * consent question arrives from outside through a bridge and takes the place of the steps; its
 * answer callback is held until the user decides, leaves, or the sheet is destroyed, so the asker
 * gets a reply in each case.
 */
#include "app/connect-ui/branch_steps_sheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "app/connect-ui/connect_format.hpp"
#include "app/connect-ui/consent_bridge.hpp"
#include "app/connect-ui/connect_probes.hpp"
#include "app/connect-ui/connect_ui_strings.hpp"
#include "app/connect-ui/connect_widgets.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/plain_text.hpp"
#include "platform/desktop/pasteboard.hpp"

namespace BrantelConnect {

namespace {

using BrantelRuntime::TextStyle;
using ConnectKit::Provider;
namespace M = ConnectKit::ConnectWizardMachine;

// The one slot that stage() fills and take() empties. It owns nothing: a QPointer turns null if
// the staged model is deleted first, so take() then returns null instead of a dangling pointer.
QPointer<ConnectWizardModel>& staged() {
    static QPointer<ConnectWizardModel> model;
    return model;
}


// The round 20 by 20 mark at the head of a step row. Its state is fixed at construction; a step
// that changes gets a new badge when render() rebuilds the rows.
class Badge : public QWidget {
  public:
    Badge(int number, bool done, bool active, QWidget* parent)
        : QWidget(parent), number_(number), done_(done), active_(active) {
        setFixedSize(20, 20);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Done is tested before active, so a step that is both shows the success colour and the
        // check mark, not its number.
        p.setBrush(color(done_ ? SurfacesToken::success
                               : active_ ? SurfacesToken::accent : SurfacesToken::quietHover,
                         this));
        p.drawEllipse(QRectF(rect()));
        if (done_) {
            // Inset by 4 on each side, the check mark gets a 12 by 12 area inside the 20 by 20
            // disc.
            BrantelRuntime::Glyphs::paint(p, QRectF(rect()).adjusted(4, 4, -4, -4),
                                          QStringLiteral("checkmark"),
                                          color(SurfacesToken::successOn, this));
            return;
        }
        QFont f = BrantelRuntime::font(TextStyle::caption2);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(active_ ? color(SurfacesToken::accentOn, this)
                         : palette().color(QPalette::PlaceholderText));
        p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

  private:
    int number_;
    bool done_, active_;
};

// A plain button in the accent's text colour, callout, medium weight ("Continue").
QPushButton* accentButton(const QString& title, QWidget* parent) {
    auto* b = roleButton(Role::plain, title, TextStyle::callout, parent);
    // Starts from the font the button already has, so that only the weight changes and the callout
    // size stays.
    QFont f = b->font();
    f.setWeight(QFont::Medium);
    b->setFont(f);
    return b;
}

}  // namespace

// Replaces whatever was staged before without deleting it; that model stays with whoever made it.
// Staging null empties the slot.
void SnapshotWizardStore::stage(ConnectWizardModel* model) { staged() = model; }

// Empties the slot as it reads it, so one staged model goes to one sheet and a second call returns
// null until stage() is called again.
ConnectWizardModel* SnapshotWizardStore::take() {
    ConnectWizardModel* model = staged();
    staged() = nullptr;
    return model;
}

// Builds the fixed frame once: header, steps area, consent page, address box, failure line and the
// way to manual keys. What varies with the model is left to render(). `context` is copied, but the
// objects it points to are not, so the consent bridge, engine and pasteboard must outlive the
// sheet.
BranchStepsSheet::BranchStepsSheet(Provider provider, ConnectWizardModel::Context context,
                                   std::function<void()> dismiss, ConnectWizardModel* seeded,
                                   QWidget* parent)
    : QWidget(parent), context_(context), dismiss_(std::move(dismiss)) {
    // The order of choice is the seeded model, then a staged one, then a new one. A seeded model
    // leaves the staged one in its slot for a later sheet. `provider` counts only for a new model,
    // which is why the title and the rows below ask the model for its provider.
    model_ = seeded != nullptr ? seeded : SnapshotWizardStore::take();
    if (model_ == nullptr) model_ = new ConnectWizardModel(provider, context);
    // From here the sheet owns the model, wherever it came from, and Qt deletes it with the sheet.
    // A caller that passed one in must not delete it through an owner of its own.
    model_->setParent(this);
    // Set before connectArea(), which is given this name on the next line.
    setObjectName(QStringLiteral("branch-steps-sheet"));
    connectArea(this, objectName(), 20);
    setFixedWidth(360);
    setMaximumHeight(640);
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(16);

    auto* header = new QHBoxLayout;
    auto* title = styledLabel(qs(model_->provider().title()), TextStyle::title3, false, this);
    QFont tf = title->font();
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    header->addWidget(title);
    header->addStretch(1);
    auto* cancel = quietButton(uiText("common.cancel"), TextStyle::callout, this);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { exit(); });
    header->addWidget(cancel);
    body->addLayout(header);

    // The steps have a container of their own so that the consent page can replace them with one
    // hide and one show, without rebuilding rows.
    stepsBox_ = new QWidget(this);
    steps_ = new QVBoxLayout(stepsBox_);
    steps_->setContentsMargins(0, 0, 0, 0);
    steps_->setSpacing(8);
    body->addWidget(stepsBox_);

    // The pre-consent question, a page of this sheet (never a window of its own).
    consentPage_ = new QWidget(this);
    consentPage_->setObjectName(QStringLiteral("consent-page"));
    auto* consent = new QVBoxLayout(consentPage_);
    consent->setContentsMargins(0, 0, 0, 0);
    consent->setSpacing(10);
    consentTitle_ = styledLabel(QString(), TextStyle::headline, true, consentPage_);
    consentTitle_->setObjectName(QStringLiteral("consent-title"));
    consent->addWidget(consentTitle_);
    consentBody_ = styledLabel(QString(), TextStyle::callout, true, consentPage_);
    consentBody_->setObjectName(QStringLiteral("consent-body"));
    consent->addWidget(consentBody_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    consentNo_ = roleButton(Role::secondary, QString(), TextStyle::body, consentPage_);
    consentNo_->setObjectName(QStringLiteral("consent-cancel"));
    buttons->addWidget(consentNo_);
    consentYes_ = roleButton(Role::primary, QString(), TextStyle::body, consentPage_);
    consentYes_->setObjectName(QStringLiteral("consent-confirm"));
    buttons->addWidget(consentYes_);
    consent->addLayout(buttons);
    connect(consentYes_, &QPushButton::clicked, this, [this] { answerConsent(true); });
    connect(consentNo_, &QPushButton::clicked, this, [this] { answerConsent(false); });
    consentPage_->hide();
    body->addWidget(consentPage_);
    // The authorization address, when no browser could open it: selectable, with a copy button.
    addressBox_ = new QWidget(this);
    addressBox_->setObjectName(QStringLiteral("no-browser"));
    auto* addressColumn = new QVBoxLayout(addressBox_);
    addressColumn->setContentsMargins(0, 0, 0, 0);
    addressColumn->setSpacing(6);
    addressColumn->addWidget(
        styledLabel(uiText("branch.browser.failed"), TextStyle::callout, true, addressBox_));
    // Read-only text that breaks anywhere, since an address has no spaces to wrap at.
    address_ = new QPlainTextEdit(addressBox_);
    address_->setObjectName(QStringLiteral("address"));
    address_->setReadOnly(true);
    address_->setFont(BrantelRuntime::font(TextStyle::caption, true));
    address_->setWordWrapMode(QTextOption::WrapAnywhere);
    address_->setFixedHeight(72);
    addressColumn->addWidget(address_);
    auto* copyRow = new QHBoxLayout;
    copyRow->addStretch(1);
    auto* copy = accentButton(uiText("branch.copy.address"), addressBox_);
    copy->setObjectName(QStringLiteral("copy-address"));
    // Without a pasteboard the button stays hidden, and the address can still be selected by hand.
    copy->setVisible(context_.pasteboard != nullptr);
    connect(copy, &QPushButton::clicked, this, [this] {
        // The text is read at the moment of the click, so the button copies the address shown
        // then, even if showAddress() has replaced an earlier one.
        if (context_.pasteboard != nullptr) context_.pasteboard->setText(address_->toPlainText());
    });
    copyRow->addWidget(copy);
    addressColumn->addLayout(copyRow);
    addressBox_->hide();
    body->addWidget(addressBox_);

    if (context_.consent != nullptr) {
        // The bridge keeps both callbacks, so they hold the sheet through a guarded pointer rather
        // than `this`, and a call that comes after the sheet has gone finds null.
        QPointer<BranchStepsSheet> self(this);
        context_.consent->setPresenter(
            this,
            [self](const ConnectKit::ConsentTexts& texts, ConsentBridge::Answer answer) {
                if (self) {
                    self->showConsent(texts, std::move(answer));
                } else {
                    // A question with no sheet to show it counts as declined. Dropping the
                    // callback instead would leave the asker without a reply.
                    answer(false);
                }
            },
            [self](const std::string& address) {
                if (self) self->showAddress(QString::fromStdString(address));
            });
    }

    // Both parts are kept because render() hides or shows the whole row but writes only to its
    // text label.
    const MarkedLine failure = failureLine(QStringLiteral("failure"), this);
    failure_ = failure.row;
    failureText_ = failure.text;
    body->addWidget(failure_);

    auto* keys = new QHBoxLayout;
    auto* question = styledLabel(uiText("branch.alt.keys.question"), TextStyle::callout, false, this);
    secondary(question);
    keys->addWidget(question);
    auto* enterKeys = accentButton(uiText("branch.alt.keys.button"), this);
    enterKeys->setObjectName(QStringLiteral("enter-keys"));
    connect(enterKeys, &QPushButton::clicked, this, [this] { exit(); });
    keys->addWidget(enterKeys);
    keys->addStretch(1);
    body->addLayout(keys);
    body->addStretch(1);

    // The signal covers later changes only; the direct call after it draws the state the model
    // already has, which for a seeded or staged model may be well past the first step.
    connect(model_, &ConnectWizardModel::changed, this, &BranchStepsSheet::render);
    render();
}

// The presenter is withdrawn before the open question is declined. The guarded pointer is still
// set while this body runs, so a new question raised by that answer could otherwise reach a sheet
// that is being torn down.
BranchStepsSheet::~BranchStepsSheet() {
    if (context_.consent != nullptr) context_.consent->clearPresenter(this);
    if (pendingAnswer_) std::exchange(pendingAnswer_, nullptr)(false);
}

// Puts a question in place of the steps and returns at once; the reply comes later through
// `answer`, which answerConsent(), exit() or the destructor calls.
void BranchStepsSheet::showConsent(const ConnectKit::ConsentTexts& texts,
                                   std::function<void(bool)> answer) {
    // One question can be open at a time, so a newer one declines the older. The exchange empties
    // the member before the call, so code run by the callback finds no pending answer and cannot
    // answer the same question twice.
    if (pendingAnswer_) std::exchange(pendingAnswer_, nullptr)(false);
    pendingAnswer_ = std::move(answer);
    BrantelRuntime::setPlainText(consentTitle_, qs(texts.title));
    BrantelRuntime::setPlainText(consentBody_, qs(texts.body));
    // The whole sentence shows at the sheet's fixed width (360 less the padding).
    consentBody_->setMinimumHeight(consentBody_->heightForWidth(320));
    consentTitle_->setMinimumHeight(consentTitle_->heightForWidth(320));
    consentYes_->setText(buttonTitle(qs(texts.confirmButton)));
    consentNo_->setText(buttonTitle(qs(texts.cancelButton)));
    stepsBox_->hide();
    consentPage_->show();
}

// Only stores the text; render() decides whether the box shows. If the first step is already done
// or the model has an error, render() clears the address again and the box stays hidden.
void BranchStepsSheet::showAddress(const QString& address) {
    address_->setPlainText(address);
    render();
}

QString BranchStepsSheet::shownAddress() const {
    // isHidden() asks whether the box itself was hidden, whereas isVisible() would also be false
    // while the sheet is not on screen. An address is thus reported even when the sheet is closed
    // for the moment.
    return addressBox_->isHidden() ? QString() : address_->toPlainText();
}

// The steps come back before the callback runs, because the callback may raise the next question
// at once. In the other order, hiding the page afterwards would cover up that new question and
// leave it unanswerable.
void BranchStepsSheet::answerConsent(bool confirmed) {
    consentPage_->hide();
    stepsBox_->show();
    if (pendingAnswer_) std::exchange(pendingAnswer_, nullptr)(confirmed);
}

// The common way out for Cancel, Escape and the button for entering keys by hand. An open question
// is declined first, then the engine is cancelled. `dismiss_` comes last because it may delete the
// sheet, and no member may be touched after that.
void BranchStepsSheet::exit() {
    if (pendingAnswer_) answerConsent(false);
    if (context_.engine != nullptr) context_.engine->cancel();
    if (dismiss_) dismiss_();
}

void BranchStepsSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The sign-in starts once, when the sheet is first shown; showing it again (the popover
    // opened again) shows where it stands.
    if (started_) return;
    // Set before the run starts, so a show event that arrives while it is starting cannot begin a
    // second sign-in.
    started_ = true;
    BrantelRuntime::spawn(model_->run());
}

void BranchStepsSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Accepting the event keeps Escape from travelling on to the parent widget, which might
        // act on it as well. Other keys go to the base class.
        event->accept();
        exit();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Builds one plain row for render() to place. The number and both states are also put on the
// widget as its object name and properties, so a row can be found and its state read from outside,
// for example "step-2". A step neither done nor active is dimmed.
QWidget* BranchStepsSheet::stepRow(int number, const QString& title, bool done, bool active) {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("step-%1").arg(number));
    row->setProperty("done", done);
    row->setProperty("active", active);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(new Badge(number, done, active, row));
    auto* text = styledLabel(title, TextStyle::callout, false, row);
    if (!done && !active) secondary(text);
    line->addWidget(text, 1);
    // Being active is not enough for a spinner: the model's phase must be running too, so a step
    // that waits for the user stands still.
    if (active && model_->phase().isRunning()) {
        auto* spin = new Spinner(14, row);
        spin->setObjectName(QStringLiteral("spinner"));
        line->addWidget(spin);
    }
    return row;
}

// Throws away the rows and builds them again from the model, so nothing kept only in a row's
// widget survives a change. Whatever must last, such as a selection or the new bucket's name, has
// to be in the model, from which each control is filled here.
void BranchStepsSheet::render() {
    clearLayout(steps_);
    ConnectWizardModel& m = *model_;
    const M::Shape shape = m.shape();
    steps_->addWidget(stepRow(1,
                              m.provider() == Provider::r2 ? uiText("branch.step.signin.cloudflare")
                                                           : uiText("branch.step.signin.digitalocean"),
                              shape.row1Done, false));
    if (shape.accountPicker) {
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("account-picker"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(new Badge(2, false, true, row));
        auto* picker = new QComboBox(row);
        picker->setObjectName(QStringLiteral("accounts"));
        picker->setAccessibleName(uiText("branch.account.picker"));
        picker->addItem(uiText("branch.account.picker"));
        int current = 0;
        // Entry 0 is the prompt, so list positions are one higher than account positions. With the
        // second account selected, i is 1 and the picker is set to 2; choosing entry 2 later reads
        // accounts[1]. With no match, the prompt stays selected.
        for (std::size_t i = 0; i < shape.accounts.size(); ++i) {
            picker->addItem(qs(shape.accounts[i].label));
            if (m.selectedAccount() == shape.accounts[i]) current = static_cast<int>(i) + 1;
        }
        picker->setCurrentIndex(current);
        // The handler outlives this call, so it captures its own copy of the list. Its index then
        // refers to the entries this picker was filled with, even if the model's list changes
        // meanwhile.
        const auto accounts = shape.accounts;
        // `activated` is sent for a user's choice and not for setCurrentIndex(), so filling the
        // picker does not write back to the model. Choosing the prompt clears the selection.
        connect(picker, &QComboBox::activated, this, [this, accounts](int index) {
            model_->setSelectedAccount(index > 0 ? std::optional(accounts[static_cast<std::size_t>(index - 1)])
                                                 : std::nullopt);
        });
        line->addWidget(picker, 1);
        auto* next = accentButton(uiText("common.continue"), row);
        next->setObjectName(QStringLiteral("continue-account"));
        next->setEnabled(m.selectedAccount().has_value());
        connect(next, &QPushButton::clicked, this,
                [this] { BrantelRuntime::spawn(model_->continueToBuckets()); });
        line->addWidget(next);
        steps_->addWidget(row);
    } else {
        steps_->addWidget(stepRow(2, uiText("branch.step.account"), shape.row2Done, shape.row2Active));
    }
    if (shape.bucketPicker) {
        auto* block = new QWidget(this);
        block->setObjectName(QStringLiteral("bucket-picker"));
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(new Badge(3, false, true, block));
        auto* picker = new QComboBox(block);
        picker->setObjectName(QStringLiteral("buckets"));
        picker->setAccessibleName(uiText("branch.bucket.picker"));
        picker->setMaxVisibleItems(12);  // long lists scroll
        picker->addItem(uiText("common.none"));
        // Copied for the same reason as the accounts: the handler below looks up its choice by
        // position in this list.
        const auto rows = m.bucketRows();
        int current = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& b = rows[i];
            // The region is added in brackets when there is one: a bucket "photos" in "nyc3" reads
            // "photos (nyc3)".
            picker->addItem(qs(b.name) + (b.region ? QStringLiteral(" (") + qs(*b.region) + ")" : QString()));
            if (m.selectedBucket() == b) current = static_cast<int>(i) + 1;
        }
        picker->setCurrentIndex(current);
        connect(picker, &QComboBox::activated, this, [this, rows](int index) {
            model_->setSelectedBucket(index > 0 ? std::optional(rows[static_cast<std::size_t>(index - 1)])
                                                : std::nullopt);
        });
        line->addWidget(picker, 1);
        auto* makeNew = new QCheckBox(uiText("branch.makenew.toggle"), block);
        makeNew->setObjectName(QStringLiteral("make-new"));
        // Set before the handler is connected. `toggled` is also sent for changes made by code, so
        // in the other order each rebuild with the box ticked would call the model and could start
        // another rebuild.
        makeNew->setChecked(m.makeNewBucket());
        connect(makeNew, &QCheckBox::toggled, this, [this](bool on) { model_->setMakeNewBucket(on); });
        line->addWidget(makeNew);
        column->addLayout(line);
        if (m.makeNewBucket()) {
            auto* name = new QHBoxLayout;
            name->setSpacing(8);
            // Until the model has a name, the label shows the prefix with an ellipsis. This is
            // display text only and does not reach the model.
            auto* label = styledLabel(m.newBucketName().empty() ? QString::fromUtf8("brantel-\u2026")
                                                                : qs(m.newBucketName()),
                                      TextStyle::callout, false, block);
            label->setFont(BrantelRuntime::font(TextStyle::callout, true));
            label->setObjectName(QStringLiteral("new-name"));
            tint(label, SurfacesToken::accentText);
            name->addWidget(label);
            auto* again = quietButton(uiText("branch.newname.button"), TextStyle::caption, block);
            again->setObjectName(QStringLiteral("new-name-button"));
            connect(again, &QPushButton::clicked, this,
                    [this] { model_->setNewBucketName(ConnectWizardModel::freshBucketName()); });
            name->addWidget(again);
            if (m.provider() == Provider::digitalocean) {
                // The picker's title stands before it, as a menu picker shows its label.
                auto* title =
                    styledLabel(uiText("branch.region.picker"), TextStyle::callout, false, block);
                secondary(title);
                name->addWidget(title);
                auto* region = new QComboBox(block);
                region->setObjectName(QStringLiteral("region"));
                region->setAccessibleName(uiText("branch.region.picker"));
                for (auto r : ConnectKit::ProviderClient::spacesRegions) region->addItem(qs(r));
                // Selects the entry whose text equals the model's region. `textActivated` is sent
                // only for a user's choice, so this does not write back.
                region->setCurrentText(qs(m.newBucketRegion()));
                connect(region, &QComboBox::textActivated, this,
                        [this](const QString& r) { model_->setNewBucketRegion(r.toStdString()); });
                name->addWidget(region);
            }
            name->addStretch(1);
            column->addLayout(name);
        }
        auto* go = new QHBoxLayout;
        go->addStretch(1);
        auto* next = accentButton(uiText("common.continue"), block);
        next->setObjectName(QStringLiteral("continue-bucket"));
        // Never a key for an unnamed bucket (a Spaces region row has no name).
        next->setEnabled(m.canMint());
        connect(next, &QPushButton::clicked, this, [this] { BrantelRuntime::spawn(model_->mint()); });
        go->addWidget(next);
        column->addLayout(go);
        steps_->addWidget(block);
    } else {
        steps_->addWidget(stepRow(3, uiText("branch.step.bucket"), shape.row3Done, false));
    }
    steps_->addWidget(stepRow(4, uiText("branch.step.makekey"), shape.row4Done, false));
    if (shape.verifiedLine) {
        // The line needs both the shape's word and a key id; without an id there is nothing to
        // name and the row is left out. The id is passed through shortKey() rather than shown as
        // it stands.
        if (const auto id = m.mintedAccessKeyID()) {
            auto* row = new QWidget(this);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(8);
            line->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 16,
                                           SurfacesToken::success, row));
            auto* text = styledLabel(uiFormat("branch.connected.key.verified",
                                              {ConnectFormat::shortKey(qs(*id)).toStdString()}),
                                     TextStyle::callout, true, row);
            text->setObjectName(QStringLiteral("verified"));
            line->addWidget(text, 1);
            steps_->addWidget(row);
        }
    }
    if (m.digitalOceanWriteMissing()) {
        auto* missing = styledLabel(uiText("branch.write.missing"), TextStyle::callout, true, this);
        missing->setObjectName(QStringLiteral("write-missing"));
        tint(missing, SurfacesToken::failure);
        steps_->addWidget(missing);
    }
    const auto error = m.errorText();
    // The address is of use only while the sign-in waits for the browser.
    if (shape.row1Done || error) address_->clear();
    // Visibility follows the text alone, so the clearing above has to come first. This also hides
    // the box in the usual case, where no address was ever set.
    addressBox_->setVisible(!address_->toPlainText().isEmpty());
    failure_->setVisible(error.has_value());
    // Without an error the old text stays in the label, unseen, because its row has just been
    // hidden.
    if (error) BrantelRuntime::setPlainText(failureText_, *error);
}

}  // namespace BrantelConnect
