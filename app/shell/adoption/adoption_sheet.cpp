/*
 * Shows a person the offer to take over an earlier backup history, one page at a time, and redraws
 * it as the adoption model's flow changes. A change reaches followFlow, which calls rebuild;
 * rebuild asks pageFor for the page, throws the old page widget away and lets the matching build
 * method fill a new one. Buttons and keys change no page themselves: they start a task on the
 * model or send it an event, and the answer comes back as the next flow change. The tick of the
 * switch is kept in the sheet, not in the page, so it outlives a rebuild.
 */
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/string_catalogue.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <memory>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/kit/byte_format.hpp"
#include "app/runtime/button_keys.hpp"
#include "app/runtime/focus_ring.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/strings.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/adoption/adoption_model.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"

namespace Brantel {
namespace {

using BrantelRuntime::TextStyle;
using Flow = BrantelKit::AdoptionFlow;

// The array size is written out, so it has to grow with the entries: one entry too many does not
// compile, one too few leaves an empty entry at the end.
constexpr std::array<BrantelKit::Strings::Entry, 12> kAdoptionTable{{
    {"adoption.point-dialog-title", "Point this Mac at its previous backups?"},
    {"adoption.until-you-decide-new-backups",
     "Until you decide, new backups start a separate fresh history."},
    {"adoption.this-mac-replaced-the-old", "This Mac replaced the old one"},
    {"adoption.the-old-macs-logic-board",
     "The old Mac's logic board was replaced, or the old Mac is erased or retired — no other Mac "
     "is backing up to this history."},
    {"adoption.start-fresh", "Start fresh"},
    {"adoption.adopt-previous-backups", "Adopt previous backups"},
    {"adoption.nothing-is-waiting", "Nothing is waiting"},
    {"adoption.the-previous-history-is-no",
     "The previous history is no longer being offered. Close this and check Settings if it "
     "should still be."},
    {"adoption.close", "Close"},
    {"adoption.linking", "Linking…"},
    {"adoption.brantel-is-linking-this-mac",
     "Brantel is linking this Mac to the previous backups. Nothing is copied, nothing is deleted "
     "— the engine re-points this Mac at the existing history and restarts itself."},
    {"adoption.restarting-brantel", "Restarting Brantel…"},
}};

QString adoptionText(std::string_view key) {
    return BrantelRuntime::localized(kAdoptionTable, key);
}

// The constructor declares the layout area under this name and probe files its widgets under it,
// so both must use the same constant.
constexpr const char* kArea = "adoption-sheet";

// Marks `w` as a layout probe of the sheet's area, at its leading edge, for the layout recorder.
void probe(QWidget* w, const char* name) {
    gridProbe(w, name, kArea, QStringLiteral("lead"));
}

}  // namespace

BrantelKit::Strings::Table adoptionStringTable() { return kAdoptionTable; }

QString abbreviatedDateTime(int64_t unixSeconds) {
    // ICU gets Qt's locale name, such as de_DE, so the date follows the language Qt is using and
    // not ICU's own default.
    const icu::Locale locale(QLocale().name().toUtf8().constData());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium,
                                                icu::DateFormat::kShort, locale));
    // Without an ICU formatter, Qt's short format stands in, so the row still shows a date.
    if (!format) return QLocale().toString(QDateTime::fromSecsSinceEpoch(unixSeconds),
                                           QLocale::ShortFormat);
    icu::UnicodeString out;
    // ICU counts in milliseconds held in a double. The cast comes before the multiplication, so no
    // 64-bit integer can overflow: 1700000000 seconds become 1700000000000.0.
    format->format(static_cast<UDate>(unixSeconds) * 1000.0, out);
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

namespace {

// Makes the sheet's text labels. Secondary text takes its colour through a palette role and not as
// a fixed colour, so it follows a change between light and dark.
QLabel* textLabel(const QString& text, TextStyle style, bool secondary, QWidget* parent,
                  bool semibold = false) {
    QLabel* l = BrantelRuntime::plainLabel(text, parent);
    QFont f = BrantelRuntime::font(style);
    if (semibold) f.setWeight(QFont::DemiBold);
    l->setFont(f);
    if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
    l->setWordWrap(true);
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return l;
}

// The three pages share this object name for their headings, so a search for it finds the heading
// of whichever page is up.
QLabel* title(const QString& text, QWidget* parent) {
    QLabel* l = textLabel(text, TextStyle::title3, false, parent, true);
    l->setObjectName("sheetTitle");
    return l;
}

// Falls back to the shared store when no Themed is found for the widget, so callers get a store in
// either case.
ThemeStore& storeOf(const QWidget* w) {
    if (const Themed* t = Themed::of(w)) return t->store();
    return ThemeStore::shared();
}

}  // namespace

// ---- CapsuleButton

CapsuleButton::CapsuleButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // sizeHint measures with the widget's font and paintEvent draws with it, so the font is set on
    // the widget itself and the two stay in step.
    QFont f = BrantelRuntime::font(TextStyle::body);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QColor CapsuleButton::fillColor() const {
    if (isEnabled()) return storeOf(this).theme().accent().resolve(this);
    QColor c = palette().color(QPalette::PlaceholderText);
    // Replaces the palette colour's own alpha and does not multiply it, so the fill has 35 %
    // opacity whatever the palette holds.
    c.setAlphaF(0.35f);
    return c;
}

// Leaves 12 points on each side of the title and 6 above and below it: a title 100 wide in a font
// 16 high asks for 124 by 28.
QSize CapsuleButton::sizeHint() const {
    const QFontMetrics m(font());
    return {m.horizontalAdvance(text()) + 24, m.height() + 2 * 4 + 4};
}

// Draws the whole button without calling QPushButton, so a state that should be visible, such as
// focus or disabled, has to be drawn here.
void CapsuleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Pulls the edge in by half a point so that its smoothed outline stays within the widget: 200
    // by 28 becomes 199 by 27.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // With the focus, the capsule stands a gap inside the ring, which touches the window alone.
    if (hasFocus()) r = BrantelRuntime::FocusRing::inset(r);
    QPainterPath capsule;
    // The radius is half the height of the rectangle as it now is, after any inset for the focus,
    // so the ends stay half circles in both cases.
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(capsule, fillColor());
    // The ring follows the full widget rectangle, not the shrunken capsule; that difference makes
    // the gap between them.
    if (hasFocus())
        BrantelRuntime::FocusRing::paint(
            p, QRectF(rect()), height() / 2.0,
            BrantelRuntime::FocusRing::colorOnFill(palette(), fillColor(), fillColor()));
    // Disabled, the title is the faded text of the window, so the button never looks stronger
    // than its enabled self and still reads on the grey fill in light and dark.
    QColor ink = storeOf(this).theme().onAccent(fillColor());
    if (!isEnabled()) {
        // Names the Active group outright, because a disabled widget's palette answers with its
        // Disabled colours, and those would then be faded a second time.
        ink = palette().color(QPalette::Active, QPalette::WindowText);
        ink.setAlphaF(0.5f);
    }
    p.setPen(ink);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---- AdoptionSheet

AdoptionSheet::AdoptionSheet(AdoptionModel& model, Host host, std::function<void()> dismiss,
                             QWidget* parent)
    : QWidget(parent), model_(model), dismiss_(std::move(dismiss)) {
    // The column must exist before rebuild adds a page to it, so rebuild comes last. The model is
    // held by reference and must outlive the sheet.
    setObjectName("adoptionSheetPages");
    gridArea(this, kArea, kPadding);
    column_ = new QVBoxLayout(this);
    const int pad = host == Host::window ? kPadding : 0;
    column_->setContentsMargins(pad, pad, pad, pad);
    column_->setSpacing(0);
    if (host == Host::window) setMinimumWidth(kWidth);
    // Escape and Return act on the page shown (Start fresh or Close; Adopt while enabled). Return
    // is the sheet's default press: a focused button (Start fresh, the switch) keeps the key.
    BrantelRuntime::ensureButtonKeys();
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Limits the keys to times when the focus is on the sheet or inside it, so the window around
    // it keeps its own Escape and Return.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &AdoptionSheet::escapePressed);
    // Qt reports the main Return key and the keypad's Enter as two keys, so each needs a shortcut
    // of its own.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        enter->setContext(Qt::WidgetWithChildrenShortcut);
        connect(enter, &QShortcut::activated, this, &AdoptionSheet::returnPressed);
    }
    connect(&model_.flow, &BrantelRuntime::ObservableSignal::changed, this,
            &AdoptionSheet::followFlow);
    // Starts from the flow's present state, so the first change is compared with what really was.
    // A sheet made while the flow is already shown therefore still notices it closing.
    wasShown_ = model_.flow().isSheetShown();
    rebuild();
}

void AdoptionSheet::installInPopover() {
    // The widget is returned without a parent, so the caller of the hook has to take it over. No
    // dismiss callback is passed either: when the flow closes, this sheet just rebuilds its page.
    PopoverHooks::adoptionSheet = [](AppModel& model) -> QWidget* {
        return new AdoptionSheet(model.adoption(), Host::popover);
    };
}

AdoptionSheet::Page AdoptionSheet::pageFor(const BrantelKit::AdoptionFlow& flow) {
    switch (flow.sheet) {
        case Flow::Sheet::linking: return Page::linking;
        case Flow::Sheet::nothingWaiting: return Page::noOffer;
        case Flow::Sheet::closed:
        case Flow::Sheet::confirm: break;
    }
    // Both closed and confirm end here, and the offer decides between them. buildConfirm reads the
    // candidate without testing it, so the confirm page may be chosen only while one is pending.
    return flow.pendingCandidate() ? Page::confirm : Page::noOffer;
}

void AdoptionSheet::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // rebuild skips fitting while the sheet is hidden, so a window has to be fitted when it
    // appears.
    if (isWindow()) fitWindow();
    // Each showing starts with the switch off.
    if (!e->spontaneous()) setAcknowledged(false);
}

// Runs on each flow change and looks for the step from shown to closed. Shown then closed calls
// dismiss once; a further change while closed does not call it again, because wasShown_ is already
// false.
void AdoptionSheet::followFlow() {
    const bool shown = model_.flow().isSheetShown();
    const bool closing = wasShown_ && !shown;
    wasShown_ = shown;
    rebuild();
    // Comes last, when the page already matches the flow, so nothing in this method touches the
    // sheet after the callback.
    if (closing && dismiss_) dismiss_();
}

// Serves both the switch's toggled signal and the reset in showEvent. setChecked emits toggled and
// so enters this method again, but by then the switch already holds the value and the inner call
// goes no deeper.
void AdoptionSheet::setAcknowledged(bool on) {
    acknowledged_ = on;
    // On the other pages just the flag is stored; buildConfirm reads it when the confirm page is
    // next made.
    if (page_ != Page::confirm) return;
    if (QCheckBox* s = acknowledgeSwitch(); s && s->isChecked() != on) s->setChecked(on);
    const bool confirming = model_.flow().isConfirming();
    if (QPushButton* adopt = adoptButton()) {
        // buildConfirm enables the button by the same condition, so a change to one belongs in the
        // other too.
        adopt->setEnabled(acknowledged_ && !confirming);
        adopt->update();
    }
}

// Makes the page anew on each flow change, even when the kind of page stays the same, because the
// confirm page reads the failure line and the confirming state only while it is built.
void AdoptionSheet::rebuild() {
    // The keyboard stays on the sheet while its page is made again, then goes to the control of
    // the same name (the page came back) or the new page's first control.
    BrantelRuntime::KeyboardPlace::hold(this);
    // Null on the first run, which the constructor makes.
    if (page_widget_) {
        // Out of the sheet at once (a search of the sheet finds only the page shown); deleted
        // later, as the page may be running one of its own buttons' handlers.
        column_->removeWidget(page_widget_);
        page_widget_->hide();
        page_widget_->setParent(nullptr);
        page_widget_->deleteLater();
    }
    page_ = pageFor(model_.flow());
    page_widget_ = new QWidget(this);
    page_widget_->setObjectName("adoptionPage");
    // The build methods cast the page's layout back to QVBoxLayout, so it must be one and be in
    // place before the switch below.
    auto* column = new QVBoxLayout(page_widget_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column_->addWidget(page_widget_);
    switch (page_) {
        case Page::confirm: buildConfirm(); break;
        case Page::noOffer: buildNoOffer(); break;
        case Page::linking: buildLinking(); break;
    }
    // Takes up spare height at the bottom, so the content stays at the top of a taller host.
    column->addStretch(1);
    BrantelRuntime::KeyboardPlace::land(this);
    // A sheet in a window of its own grows and shrinks with its page.
    if (isWindow() && isVisible()) fitWindow();
}

void AdoptionSheet::buildConfirm() {
    auto* column = static_cast<QVBoxLayout*>(page_widget_->layout());
    // pageFor chose this page because an offer is pending, and the rows below rely on that when
    // they dereference the candidate.
    const auto candidate = model_.pendingCandidate();
    const Flow& flow = model_.flow();
    QLabel* heading = title(adoptionText("adoption.point-dialog-title"), page_widget_);
    probe(heading, "title");
    column->addWidget(heading);

    auto* evidence = new QWidget(page_widget_);
    evidence->setObjectName("evidence");
    auto* rows = new QVBoxLayout(evidence);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(4);
    auto* size = new ReadingRow("Size", BrantelKit::ByteFormat::text(candidate->usedBytes).c_str(),
                                evidence);
    size->setObjectName("sizeRow");
    rows->addWidget(size);
    // The time of the last write can be missing; the row is then left out and no empty value is
    // shown.
    if (candidate->lastWriteAt) {
        auto* last =
            new ReadingRow("Last backup", abbreviatedDateTime(*candidate->lastWriteAt), evidence);
        last->setObjectName("lastBackupRow");
        rows->addWidget(last);
    }
    probe(evidence, "evidence");
    column->addWidget(evidence);

    QLabel* stakes = textLabel(adoptionText("adoption.until-you-decide-new-backups"),
                               TextStyle::body, true, page_widget_);
    stakes->setObjectName("stakes");
    probe(stakes, "stakes");
    column->addWidget(stakes);

    auto* acknowledge = new QCheckBox(adoptionText("adoption.this-mac-replaced-the-old"),
                                      page_widget_);
    acknowledge->setObjectName("acknowledge");
    acknowledge->setFont(BrantelRuntime::font(TextStyle::body));
    // Set before toggled is connected, so restoring the tick on a new page does not call
    // setAcknowledged.
    acknowledge->setChecked(acknowledged_);
    // While a confirmation runs, the switch and both buttons are disabled, so the choice cannot
    // change or be sent twice.
    acknowledge->setEnabled(!flow.isConfirming());
    // Tab reaches the switch, where Return presses nothing; a click leaves the keyboard with the
    // sheet, whose Return then adopts.
    acknowledge->setFocusPolicy(Qt::TabFocus);
    connect(acknowledge, &QCheckBox::toggled, this, &AdoptionSheet::setAcknowledged);
    probe(acknowledge, "acknowledge");
    column->addWidget(acknowledge);

    QLabel* footnote = textLabel(adoptionText("adoption.the-old-macs-logic-board"),
                                 TextStyle::caption, true, page_widget_);
    footnote->setObjectName("footnote");
    probe(footnote, "acknowledge-footnote");
    column->addWidget(footnote);

    // The flow holds the line, so it appears with the rebuild after a failure and goes with the
    // first rebuild that finds none.
    if (auto line = flow.failureLine()) {
        auto* failure = new FailureLine(QString::fromStdString(*line), page_widget_);
        probe(failure, "failure");
        column->addWidget(failure);
    }

    auto* buttons = new QWidget(page_widget_);
    buttons->setObjectName("buttons");
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* fresh = new QPushButton(adoptionText("adoption.start-fresh"), buttons);
    fresh->setObjectName("startFresh");
    fresh->setFlat(true);
    fresh->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fresh->setEnabled(!flow.isConfirming());
    // A click just starts the model's task and returns. The page changes later, when the flow
    // reports what came of it.
    connect(fresh, &QPushButton::clicked, this,
            [this] { BrantelRuntime::spawn(model_.startFresh()); });
    auto* adopt = new CapsuleButton(adoptionText("adoption.adopt-previous-backups"), buttons);
    adopt->setObjectName("adopt");
    adopt->setEnabled(acknowledged_ && !flow.isConfirming());
    connect(adopt, &QPushButton::clicked, this,
            [this] { BrantelRuntime::spawn(model_.confirm()); });
    // Equal stretch shares the row evenly. At 460 wide, two paddings of 16 leave 428, and the gap
    // of 8 leaves 420, so 210 for each button unless a title needs more.
    row->addWidget(fresh, 1, Qt::AlignVCenter);
    row->addWidget(adopt, 1, Qt::AlignVCenter);
    probe(buttons, "buttons");
    column->addWidget(buttons);
}

void AdoptionSheet::buildNoOffer() {
    auto* column = static_cast<QVBoxLayout*>(page_widget_->layout());
    column->addWidget(title(adoptionText("adoption.nothing-is-waiting"), page_widget_));
    QLabel* body = textLabel(adoptionText("adoption.the-previous-history-is-no"), TextStyle::body,
                             true, page_widget_);
    body->setObjectName("noOfferText");
    column->addWidget(body);
    auto* row = new QHBoxLayout;
    // Pushes the button to the trailing edge.
    row->addStretch(1);
    QPushButton* close =
        kitButton(ButtonRole::secondary, adoptionText("adoption.close"), page_widget_);
    close->setObjectName("close");
    // Tells the model and leaves the sheet standing; the dismiss callback waits until followFlow
    // sees the flow closed.
    connect(close, &QPushButton::clicked, this, [this] {
        model_.send(Flow::Event::of(Flow::Event::Case::sheetDismissed));
    });
    row->addWidget(close);
    column->addLayout(row);
}

// This page has no buttons, so the lookups behind Escape and Return find nothing and both keys do
// nothing while linking runs.
void AdoptionSheet::buildLinking() {
    auto* column = static_cast<QVBoxLayout*>(page_widget_->layout());
    QLabel* heading = title(adoptionText("adoption.linking"), page_widget_);
    probe(heading, "title");
    column->addWidget(heading);
    QLabel* body = textLabel(adoptionText("adoption.brantel-is-linking-this-mac"),
                             TextStyle::body, true, page_widget_);
    body->setObjectName("linkingText");
    column->addWidget(body);
    auto* progress = new QWidget(page_widget_);
    progress->setObjectName("progress");
    auto* row = new QHBoxLayout(progress);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* spinner = new BrantelConnect::Spinner(14, progress);  // no end known
    spinner->setObjectName("spinner");
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    row->addWidget(textLabel(adoptionText("adoption.restarting-brantel"), TextStyle::body, true,
                             progress),
                   1, Qt::AlignVCenter);
    probe(progress, "progress");
    column->addWidget(progress);
}

void AdoptionSheet::fitWindow() {
    // Once the new page is laid out: wrapped sentences need the height their width gives them.
    QTimer::singleShot(0, this, [this] {
        // Widens a window narrower than kWidth and leaves a wider one alone: 400 becomes 460, 520
        // stays 520. The timer has the sheet as its context, so the call is dropped if the sheet
        // is deleted first.
        const int w = std::max(width(), kWidth);
        const int h = hasHeightForWidth() ? heightForWidth(w) : sizeHint().height();
        // Takes the larger of the two heights, so the window does not end up below the layout's
        // own hint when the wrapped height comes out smaller.
        resize(w, std::max(h, sizeHint().height()));
    });
}

// This and the next three lookups go by the object names the build methods set, so a name must
// change in both places. They return null when the page shown has no such control, and callers
// have to test for that.
QCheckBox* AdoptionSheet::acknowledgeSwitch() const {
    return page_widget_ ? page_widget_->findChild<QCheckBox*>("acknowledge") : nullptr;
}
QPushButton* AdoptionSheet::adoptButton() const {
    return page_widget_ ? page_widget_->findChild<QPushButton*>("adopt") : nullptr;
}
QPushButton* AdoptionSheet::startFreshButton() const {
    return page_widget_ ? page_widget_->findChild<QPushButton*>("startFresh") : nullptr;
}
QPushButton* AdoptionSheet::closeButton() const {
    return page_widget_ ? page_widget_->findChild<QPushButton*>("close") : nullptr;
}
// Searches by type and not by name, so it relies on a page holding a single FailureLine.
QString AdoptionSheet::failureText() const {
    auto* line = page_widget_ ? page_widget_->findChild<FailureLine*>() : nullptr;
    return line ? line->text() : QString();
}

// Presses the real button, so the key takes the same path as the mouse. While a confirmation runs,
// Start fresh is disabled and this page has no Close, so Escape does nothing.
void AdoptionSheet::escapePressed() {
    if (QPushButton* fresh = startFreshButton(); fresh && fresh->isEnabled()) fresh->click();
    else if (QPushButton* close = closeButton()) close->click();
}

// With the switch off, Adopt is disabled and Return has no effect, so the key cannot get round the
// tick.
void AdoptionSheet::returnPressed() {
    if (QPushButton* adopt = adoptButton(); adopt && adopt->isEnabled()) adopt->click();
}

}  // namespace Brantel
