/*
 * Shows the backup destinations as a table with buttons in each row, the linked backup history,
 * and the advanced details. The model holds the data. Its signals lead to rebuildTable,
 * rebuildHistory and followReadings, which make or refresh the widgets, while the buttons start
 * coroutines on the model and the results come back through those signals, apart from the sentence
 * of a durability check. Column order, hidden columns and widths live in DestinationsColumnState,
 * which is loaded with the pane and saved when a person changes them. The flag applyingColumns_
 * keeps the pane's own resizing apart from a person's.
 */
#include "app/shell/settings/destinations_settings.hpp"

#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/focus_ring.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/preferences.hpp"
#include "app/runtime/tab_order.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/settings_strings.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;
namespace CW = BrantelKit::ControlWire;

namespace {

// These are the header's logical columns. They index the title and width arrays below and are also
// the numbers saved in the stored column layout, so giving a column another number would change
// what a saved layout means.
constexpr int kColStorage = 0, kColStatus = 1, kColEndpoint = 2, kColSpace = 3, kColActions = 4;
constexpr std::string_view kColumnTitles[] = {"dest.col.storage", "dest.col.status",
                                              "dest.col.endpoint", "dest.col.space-used",
                                              "dest.col.actions"};
// Minimum and ideal widths; 0: the table's default.
constexpr int kMinWidth[] = {180, 80, 0, 0, 210};
constexpr int kIdealWidth[] = {220, 90, 120, 150, 230};
// The widest an endpoint's column grows to fit its text; longer endpoints are cut in the middle.
constexpr int kEndpointCap = 140;
// The widest the space-used column grows; a longer reading wraps onto a second line.
constexpr int kSpaceCap = 150;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The object name matters beyond styling: rebuildTable looks a button up by it to give the
// keyboard back after the rows have been made again.
QPushButton* button(const QString& title, QWidget* parent, const char* name,
                    ButtonRole role = ButtonRole::secondary) {
    auto* b = kitButton(role, title, parent, TextStyle::subheadline);
    b->setObjectName(name);
    b->setPadding({8, 3, 8, 3});
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

// Whether the bucket answers: yes, no, or not known now (the engine cannot be read).
enum class Reach { connected, unreachable, unknown };

// An unreadable engine outranks the destination's own flag: a destination last seen connected
// gives unknown, not connected, because that flag may be out of date.
Reach reachOf(const CW::Destination& d, bool engineRead) {
    if (!engineRead) return Reach::unknown;
    return d.connected ? Reach::connected : Reach::unreachable;
}

// The reach is fixed for the glyph's life. When it changes, rebuildRows makes a new cell with a
// new glyph.
class DriveGlyph : public QWidget {
  public:
    DriveGlyph(Reach reach, QWidget* parent) : QWidget(parent), reach_(reach) {
        setFixedSize(16, 16);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Only an unreachable bucket takes the failure colour. Connected and unknown share the
        // placeholder colour and differ by the filled and the outlined drive.
        BrantelRuntime::Glyphs::paint(
            p, QRectF(rect()),
            reach_ == Reach::connected     ? "externaldrive.fill"
            : reach_ == Reach::unreachable ? "externaldrive.badge.exclamationmark"
                                           : "externaldrive",
            reach_ == Reach::unreachable ? Surfaces::failure().resolve(this)
                                         : palette().color(QPalette::PlaceholderText));
    }

  private:
    Reach reach_;
};

// One line in the secondary colour, cut in its middle when it does not fit, so an endpoint keeps
// its scheme and its domain. The text shown now is in the property "shownText".
class MiddleElided : public QWidget {
  public:
    MiddleElided(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
        setFont(BrantelRuntime::font(TextStyle::caption, true));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setToolTip(BrantelRuntime::plainToolTip(text_));
        setAccessibleName(text_);  // read out whole
        follow();
    }
    // Asks for the width of the whole text, however narrow the widget is now. rebuildRows measures
    // this to learn how wide the endpoint column would have to be to show everything.
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height()};
    }
    // Four line heights are enough for a cut text. A minimum as wide as the text would stop the
    // column from being narrower than its endpoint.
    QSize minimumSizeHint() const override {
        return {fontMetrics().height() * 4, fontMetrics().height()};
    }

  protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        follow();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, property("shownText").toString());
    }

  private:
    // Cuts the text anew for the present width. It runs on construction and on each resize, so
    // painting just reads the result, and a column made wider brings the hidden middle back.
    void follow() {
        setProperty("shownText", fontMetrics().elidedText(text_, Qt::ElideMiddle, width()));
    }
    QString text_;
};

QWidget* endpointCell(const QString& endpoint, QWidget* parent) {
    auto* cell = new QWidget(parent);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 0, 6, 0);
    auto* text = new MiddleElided(endpoint, cell);
    text->setObjectName("endpointText");
    row->addWidget(text);
    return cell;
}

QWidget* storageCell(const CW::Destination& d, Reach reach, QWidget* parent) {
    auto* cell = new QWidget(parent);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 0, 6, 0);
    row->setSpacing(4);
    row->addWidget(new DriveGlyph(reach, cell));
    QLabel* name = styledLabel(
        settingsText("dest.destinationprovidertitle-destinationbucket",
                     {CW::title(d.provider), d.bucket}),
        cell, TextStyle::body);
    QFont f = name->font();
    f.setWeight(QFont::Medium);
    name->setFont(f);
    name->setWordWrap(false);
    name->setObjectName("storageText");
    row->addWidget(name, 1);
    return cell;
}

// Wrapping is off, so the cell's size hint is the width of its text on one line. The name lets
// callers find the label again inside the cell, as rebuildRows does for "spaceText".
QWidget* textCell(const QString& text, QWidget* parent, TextStyle style, bool mono, bool secondary,
                  bool failure, const char* name) {
    auto* cell = new QWidget(parent);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 0, 6, 0);
    QLabel* l = styledLabel(text, cell, style, secondary, mono);
    l->setWordWrap(false);
    l->setObjectName(name);
    if (failure) paintFailure(l);
    row->addWidget(l);
    return cell;
}

// The arguments are taken by value because the coroutine goes on after its caller has returned.
// The model is kept alive by the shared pointer; the pane is not, so it is looked at again after
// the wait, and the sentence is dropped if the pane has gone.
BrantelRuntime::Task<void> runVerify(std::shared_ptr<AppModel> model, CW::Destination d,
                                     QPointer<DestinationsSettings> pane) {
    const std::string sentence = co_await model->verify(std::move(d));
    if (pane) pane->setVerifyResult(qs(sentence));
}

// The result is not used here: a change in the list reaches the pane through the model's
// destinations signal, which rebuilds the table.
BrantelRuntime::Task<void> runRemove(std::shared_ptr<AppModel> model, CW::Destination d) {
    (void)co_await model->remove(std::move(d));
}

BrantelRuntime::Task<void> runSetBudget(std::shared_ptr<AppModel> model, std::string text,
                                        CW::Destination d) {
    (void)co_await model->setBudget(std::move(text), std::move(d));
}

BrantelRuntime::Task<void> runUnbind(std::shared_ptr<AppModel> model) {
    co_await model->adoption().unbind();
}

}  // namespace

// ---- DestinationsColumnState

QByteArray DestinationsColumnState::toJson() const {
    QJsonObject o;
    QJsonArray order, hidden, widths;
    for (int c : table.order) order.append(c);
    for (int c : table.hidden) hidden.append(c);
    for (int w : table.widths) widths.append(w);
    o["order"] = order;
    o["hidden"] = hidden;
    o["widths"] = widths;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Accepts a layout whole or not at all. One wrong entry gives nullopt, and load() then falls back
// to the default layout instead of mixing stored and default parts.
std::optional<DestinationsColumnState> DestinationsColumnState::fromJson(const QByteArray& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    auto ints = [](const QJsonValue& v, std::vector<int>& out) {
        if (!v.isArray()) return false;
        for (const QJsonValue& e : v.toArray()) {
            // JSON has one kind of number, read as a double, so whole numbers are checked by
            // value: 220 passes, while 220.5 and "220" refuse the layout.
            if (!e.isDouble() || e.toDouble() != std::floor(e.toDouble())) return false;
            out.push_back(e.toInt());
        }
        return true;
    };
    DestinationsColumnState s;
    // The helper below appends, so whatever order a new state starts with has to go first, or a
    // valid list would come out too long.
    s.table.order.clear();
    if (!ints(o["order"], s.table.order) || !ints(o["hidden"], s.table.hidden) ||
        !ints(o["widths"], s.table.widths))
        return std::nullopt;
    // The order has to name each column exactly once, since applyTo moves sections by it. {4, 0,
    // 1, 2, 3} sorts to 0 to 4 and passes; {0, 1, 2, 2, 4} does not.
    std::vector<int> sorted = s.table.order;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != std::vector<int>{0, 1, 2, 3, 4}) return std::nullopt;
    for (int c : s.table.hidden)
        if (c < 0 || c >= kColumns) return std::nullopt;
    // Widths are either absent, which means the ideal ones, or given for every column, so that
    // applyTo and rebuildRows can index them by column without a further check.
    if (!s.table.widths.empty() && s.table.widths.size() != static_cast<size_t>(kColumns))
        return std::nullopt;
    return s;
}

DestinationsColumnState DestinationsColumnState::load() {
    return load(BrantelRuntime::Preferences::standard());
}

// A missing value and an unreadable one both give the default layout. The stored text is left as
// it is until the next save.
DestinationsColumnState DestinationsColumnState::load(const BrantelRuntime::Preferences& prefs) {
    const auto stored = prefs.string(kKey);
    if (!stored) return {};
    return fromJson(stored->toUtf8()).value_or(DestinationsColumnState{});
}

// While the store is overridden nothing is written, so the standard preferences keep what they
// held.
void DestinationsColumnState::save() const {
    if (BrantelRuntime::Store::isOverridden()) return;
    BrantelRuntime::Preferences::standard().setString(kKey, QString::fromUtf8(toJson()));
}

// Fills the places from left to right; a place once filled is not disturbed, because later moves
// take sections from further right. For the order {2, 0, 1, 3, 4} on a new header, the first step
// brings column 2 to the front and the other steps find their columns already in place.
void DestinationsColumnState::applyTo(QHeaderView* header) const {
    for (int visual = 0; visual < kColumns && visual < static_cast<int>(table.order.size());
         ++visual) {
        const int from = header->visualIndex(table.order[visual]);
        if (from != visual) header->moveSection(from, visual);
    }
    for (int c = 0; c < kColumns; ++c)
        header->setSectionHidden(
            c, std::find(table.hidden.begin(), table.hidden.end(), c) != table.hidden.end());
    for (int c = 0; c < kColumns; ++c) {
        // A stored width is raised to the column's minimum: 50 for the status column becomes 80.
        // For a hidden column the header keeps the size for when the column is shown again.
        const int w = table.widths.empty() ? kIdealWidth[c] : table.widths[c];
        header->resizeSection(c, std::max(w, kMinWidth[c]));
    }
}

// The reverse of applyTo. A hidden section measures 0, which would be useless as a width when the
// column returns, so its ideal width is recorded instead.
DestinationsColumnState DestinationsColumnState::of(const QHeaderView* header) {
    DestinationsColumnState s;
    s.table.order.clear();
    for (int visual = 0; visual < kColumns; ++visual)
        s.table.order.push_back(header->logicalIndex(visual));
    for (int c = 0; c < kColumns; ++c) {
        if (header->isSectionHidden(c)) s.table.hidden.push_back(c);
        s.table.widths.push_back(header->isSectionHidden(c) ? kIdealWidth[c]
                                                            : header->sectionSize(c));
    }
    return s;
}

// ---- BudgetEditor

QString BudgetEditor::initialText(const std::optional<int64_t>& quotaBytes) {
    if (!quotaBytes) return {};
    char buf[64];
    // The amount is shown in whole GiB: 536870912000 bytes divided by 2^30 gives "500". No quota
    // gives an empty text, which refusal() accepts.
    std::snprintf(buf, sizeof buf, "%.0f",
                  static_cast<double>(*quotaBytes) / static_cast<double>(int64_t{1} << 30));
    return QString::fromLatin1(buf);
}

// Gives the reason a text cannot be set, or nullopt when it can. The order of the tests matters:
// the number is read only after it is known to exist, and the last two reasons sort out the
// positive numbers that budgetBytes turned down.
std::optional<QString> BudgetEditor::refusal(const QString& text) {
    const std::string trimmed = AppModel::trimBudgetText(text.toStdString());
    // An empty or blank field is no error, so the set button stays enabled and the empty text goes
    // to the callback.
    if (trimmed.empty()) return std::nullopt;
    const auto v = AppModel::budgetNumber(trimmed);
    if (!v) return settingsText("dest.budget.not-a-number");
    // Written as "not greater than zero" so that a value that is not a number is caught here along
    // with zero and the negatives.
    if (!(*v > 0)) return settingsText("dest.budget.not-positive");
    if (AppModel::budgetBytes(trimmed)) return std::nullopt;
    // The literal is 2^63 as a double, the first byte count too large for int64_t. 8589934592 GiB
    // times 2^30 is exactly 2^63 and is refused as too large. A positive number that budgetBytes
    // refuses below that limit is reported as rounding to zero.
    if (std::isinf(*v) || *v * 1073741824.0 >= 9223372036854775807.0)
        return settingsText("dest.budget.too-large");
    return settingsText("dest.budget.rounds-to-zero");
}

BudgetEditor::BudgetEditor(CW::Destination destination, std::function<void(std::string)> onSet,
                           QWidget* parent)
    : QWidget(parent), destination_(std::move(destination)), onSet_(std::move(onSet)) {
    setObjectName("budgetEditor");
    setFixedWidth(300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    QLabel* title = styledLabel(
        settingsText("dest.storage-budget-for-destinationbucket", {destination_.bucket}), this,
        TextStyle::headline);
    title->setObjectName("title");
    column->addWidget(title);
    column->addWidget(
        styledLabel(settingsText("dest.one-storage-budget-per-time"), this, TextStyle::callout,
                    true));
    field_ = new QLineEdit(this);
    field_->setObjectName("budgetField");
    field_->setPlaceholderText(settingsText("dest.gib-eg-500"));
    field_->setFont(BrantelRuntime::font(TextStyle::body, true));
    // The unit stands beside the number: the field holds a count of GiB.
    auto* amount = new QHBoxLayout;
    amount->setSpacing(6);
    amount->addWidget(field_, 1);
    QLabel* unit = styledLabel(settingsText("dest.budget.unit"), this, TextStyle::body, true);
    unit->setObjectName("budgetUnit");
    unit->setWordWrap(false);
    amount->addWidget(unit);
    column->addLayout(amount);
    reason_ = styledLabel(QString(), this, TextStyle::caption);
    reason_->setObjectName("budgetReason");
    paintFailure(reason_);
    reason_->hide();
    column->addWidget(reason_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = kitButton(ButtonRole::secondary, settingsText("dest.cancel"), this);
    cancel_->setObjectName("cancel");
    set_ = kitButton(ButtonRole::primary, settingsText("dest.set-budget-plain"), this);
    set_->setObjectName("setBudget");
    set_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(set_);
    column->addLayout(buttons);
    // Set before textChanged is connected, so the first check is the validate() at the end of the
    // constructor, once every widget it touches has been made.
    field_->setText(initialText(destination_.quotaBytes));
    connect(field_, &QLineEdit::textChanged, this, &BudgetEditor::validate);
    connect(cancel_, &QPushButton::clicked, this, &BudgetEditor::cancel);
    connect(set_, &QPushButton::clicked, this, &BudgetEditor::set);
    validate();
}

// isHidden() asks about the label's own flag, not whether the window is on screen, so the answer
// is right before the editor has been shown.
QString BudgetEditor::reasonText() const { return reason_->isHidden() ? QString() : reason_->text(); }

// The button's enabled state is the single record of whether the text may be set: set() and the
// Return key both go by it.
void BudgetEditor::validate() {
    const auto why = refusal(field_->text());
    set_->setEnabled(!why);
    reason_->setText(why.value_or(QString()));
    reason_->setVisible(why.has_value());
}

void BudgetEditor::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // After the window hook has cleared the focus (on the turn after showing), the field takes it,
    // its value selected: what is typed replaces it.
    QTimer::singleShot(0, this, [this] {
        // The first wait may end before the window hook has run on that same turn; the second puts
        // this behind it in either case. Both timers have the editor as their context and fall
        // away if it is destroyed first.
        QTimer::singleShot(0, this, [this] {
            activateWindow();
            field_->setFocus(Qt::PopupFocusReason);
            field_->selectAll();
        });
    });
}

// The line edit passes Escape and Return on to its parent, so both keys work while the field has
// the focus. Return does nothing special while the text is refused.
void BudgetEditor::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && set_->isEnabled()) {
        set();
        return;
    }
    QWidget::keyPressEvent(e);
}

// Closes the window the editor stands in, or the editor itself when it was shown as a window of
// its own.
void BudgetEditor::dismiss() {
    if (QWidget* w = window(); w != this || isWindow()) w->close();
}

void BudgetEditor::set() {
    if (!set_->isEnabled()) return;
    // The callback and the text are copied before the window closes, because closing may destroy
    // the editor. Nothing after dismiss() touches a member.
    auto action = onSet_;
    const std::string text = field_->text().toStdString();
    dismiss();
    if (action) action(text);
}

void BudgetEditor::cancel() { dismiss(); }

// ---- DestinationActions

DestinationActions::DestinationActions(std::shared_ptr<AppModel> model, CW::Destination destination,
                                       std::function<void()> onVerify,
                                       std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      destination_(std::move(destination)),
      onRemove_(std::move(onRemove)) {
    setObjectName("destinationActions");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(8);
    // The title depends on whether a quota exists. The row keeps the destination it was made with,
    // so a changed quota shows once the table has made the row again.
    budget_ = button(settingsText(destination_.quotaBytes ? "dest.change-budget" : "dest.set-budget"),
                     this, "budgetButton");
    verify_ = button(settingsText("dest.check-durability"), this, "verifyButton");
    remove_ = button(settingsText("dest.remove"), this, "removeButton", ButtonRole::destructive);
    row->addWidget(budget_);
    row->addWidget(verify_);
    row->addWidget(remove_);
    row->addStretch(1);
    connect(budget_, &QPushButton::clicked, this, [this] { openBudgetEditor(); });
    // The check runs straight from the click, so its callback can move into the connection. The
    // removal callback stays a member because each opening of the confirmation needs a copy.
    connect(verify_, &QPushButton::clicked, this, [onVerify = std::move(onVerify)] {
        if (onVerify) onVerify();
    });
    connect(remove_, &QPushButton::clicked, this, [this] { openRemoveConfirmation(); });
}

// The callback carries its own model and destination and does not refer to this row, which
// rebuildRows may replace while the editor is open.
BudgetEditor* DestinationActions::openBudgetEditor() {
    // The destination as it is now; the set action uses this value.
    auto* editor = new BudgetEditor(
        destination_, [model = model_, d = destination_](std::string text) {
            BrantelRuntime::spawn(runSetBudget(model, std::move(text), d));
        });
    AnchoredPopover::present(this, editor);
    return editor;
}

// The click itself removes nothing: it hands the removal callback to a confirmation that hangs
// from the remove button.
QWidget* DestinationActions::openRemoveConfirmation() {
    auto* confirm = new ConfirmationPopover(
        settingsText("Stop backing up to %@?", {destination_.bucket}),
        settingsText(
            "Time Machine stops using this destination. The objects already in the bucket stay."),
        onRemove_);
    confirm->setObjectName("removeConfirmation");
    AnchoredPopover::present(remove_, confirm);
    return confirm;
}

// ---- AdoptionSettingsRow

AdoptionSettingsRow::AdoptionSettingsRow(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("adoptionSettingsRow");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 4, 0, 4);
    column_->setSpacing(4);
    connect(&model_->adoption().flow, &BrantelRuntime::ObservableSignal::changed, this,
            &AdoptionSettingsRow::rebuild);
    rebuild();
}

// The widget pointers double as the row's state: each is set while its part is shown and null
// otherwise.
bool AdoptionSettingsRow::showsDetection() const { return detection_ != nullptr; }
bool AdoptionSettingsRow::showsLinked() const { return stop_ != nullptr; }
QString AdoptionSettingsRow::failureText() const { return failure_ ? failure_->text() : QString(); }

// Makes the row again from the flow's present state. The order is fixed: hold the keyboard's
// place, clear the layout, build the parts, then land the keyboard on what now stands there. The
// detection part and the linked part are decided separately.
void AdoptionSettingsRow::rebuild() {
    // The row's buttons are made again as the flow moves: the keyboard stays with the row and goes
    // to its button of the same name, or its first.
    BrantelRuntime::KeyboardPlace::hold(this);
    BrantelConnect::clearLayout(column_);
    // Reset together with the layout, so that the three state methods and openUnbindConfirmation
    // do not reach for widgets that have just been cleared away.
    detection_ = stop_ = nullptr;
    failure_ = nullptr;
    const BrantelKit::AdoptionFlow& flow = model_->adoption().flow();
    const bool failed = flow.stage.c == BrantelKit::AdoptionFlow::Stage::Case::failed;
    // A failed flow keeps the button even without a pending candidate, because the button carries
    // the failure line and a click on it asks for another try.
    if (flow.pendingCandidate() || failed) {
        detection_ = new QPushButton(this);
        detection_->setObjectName("detectionButton");
        detection_->setFlat(true);
        detection_->setCursor(Qt::PointingHandCursor);
        auto* inner = new QVBoxLayout(detection_);
        // The ring goes round the button's rectangle: the lines stand inside it, clear of it.
        const int room = BrantelRuntime::FocusRing::kRoom;
        inner->setContentsMargins(room, room, room, room);
        inner->setSpacing(4);
        QLabel* title = styledLabel(settingsText("dest.previous-backup-history-found"), detection_);
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(title);
        if (failed) {
            failure_ = styledLabel(qs(flow.failureLine().value_or(std::string())), detection_,
                                   TextStyle::caption);
            failure_->setObjectName("failureLine");
            failure_->setAttribute(Qt::WA_TransparentForMouseEvents);
            paintFailure(failure_);
            inner->addWidget(failure_);
        }
        // A push button's own size hint goes by its text and icon, and here it has neither: its
        // content is a layout. Without this minimum the lines inside could be cut off.
        detection_->setMinimumHeight(inner->sizeHint().height());
        column_->addWidget(detection_);
        connect(detection_, &QPushButton::clicked, this, [this] {
            model_->adoption().send(BrantelKit::AdoptionFlow::Event::of(
                BrantelKit::AdoptionFlow::Event::Case::retryRequested));
        });
    }
    if (const auto binding = flow.binding()) {
        column_->addWidget(styledLabel(settingsText("dest.this-mac-serves-its-previous"), this,
                                       TextStyle::callout));
        column_->addWidget(labelledRow(settingsText("Bound prefix"), qs(binding->boundPrefix), this,
                                       true, "boundPrefix"));
        column_->addWidget(labelledRow(settingsText("Linked"),
                                       abbreviatedDateTime(binding->adoptedAt), this, false,
                                       "linkedDate"));
        stop_ = button(settingsText("dest.stop-serving-it"), this, "stopServing",
                       ButtonRole::destructive);
        column_->addWidget(stop_);
        connect(stop_, &QPushButton::clicked, this, [this] { openUnbindConfirmation(); });
    }
    BrantelRuntime::KeyboardPlace::land(this);
}

QWidget* AdoptionSettingsRow::openUnbindConfirmation() {
    // Without a linked history there is no button to hang the confirmation from, so the caller
    // gets null.
    if (!stop_) return nullptr;
    // The action holds the model and not this row, since unbinding moves the flow and a moving
    // flow makes the row's widgets again.
    auto* confirm = new ConfirmationPopover(
        settingsText("Stop serving the previous backup history?"),
        settingsText("This Mac starts a fresh history on its next start. The linked history's "
                     "objects are never deleted; another Mac can adopt it later."),
        [model = model_] { BrantelRuntime::spawn(runUnbind(model)); });
    confirm->setObjectName("unbindConfirmation");
    AnchoredPopover::present(stop_, confirm);
    return confirm;
}

// ---- DestinationsSettings

DestinationsSettings::DestinationsSettings(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), columns_(DestinationsColumnState::load()) {
    setObjectName("destinationsSettings");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* first = new FormSection(settingsText("Destinations"), this);
    first->setObjectName("destinationsSection");
    tableBox_ = first->rows();
    lastKnown_ = styledLabel(settingsText("dest.last-known"), first, TextStyle::callout, true);
    lastKnown_->setObjectName("lastKnown");
    lastKnown_->hide();
    tableBox_->addWidget(lastKnown_);
    column->addWidget(first);

    historySection_ = new FormSection(settingsText("Previous backup history"), this);
    historySection_->setObjectName("historySection");
    column->addWidget(historySection_);

    auto* third = new QWidget(this);
    auto* thirdColumn = new QVBoxLayout(third);
    thirdColumn->setContentsMargins(0, 0, 0, 0);
    thirdColumn->setSpacing(6);
    verify_ = styledLabel(QString(), third, TextStyle::callout, true);
    verify_->setObjectName("verifyResult");
    verify_->hide();
    thirdColumn->addWidget(verify_);
    // A disclosure: the title and its chevron in the window's text colour, drawn when painted.
    auto colors = kitButtonColors();
    colors.accentText = [](const QWidget* w) {
        return w->palette().color(QPalette::Active, QPalette::WindowText);
    };
    advancedToggle_ =
        new BrantelRuntime::RoleButton(ButtonRole::plain, settingsText("Advanced"), colors, third);
    advancedToggle_->setObjectName("advancedToggle");
    advancedToggle_->setFont(BrantelRuntime::font(TextStyle::body));
    thirdColumn->addWidget(advancedToggle_, 0, Qt::AlignLeft);
    advanced_ = new QWidget(third);
    advanced_->setObjectName("advanced");
    auto* advancedColumn = new QVBoxLayout(advanced_);
    advancedColumn->setContentsMargins(18, 0, 0, 0);
    QWidget* addressRow =
        labelledRow(settingsText("Control address"),
                    settingsText("dest.127001-modelclientport",
                                 {std::to_string(model_->control()->port())}),
                    advanced_, true, "controlAddress");
    address_ = addressRow->findChild<QLabel*>("controlAddress");
    advancedColumn->addWidget(addressRow);
    advanced_->hide();
    thirdColumn->addWidget(advanced_);
    thirdColumn->addWidget(
        styledLabel(settingsText("dest.removing-a-destination-stops-new"), third,
                    TextStyle::footnote, true));
    column->addWidget(third);
    // Goes by the section's own hidden flag and not by visibility on screen, so the toggle also
    // works while the pane is not shown.
    connect(advancedToggle_, &QPushButton::clicked, this,
            [this] { setAdvancedExpanded(advanced_->isHidden()); });
    setAdvancedExpanded(false);

    // Each part follows its own signal: the destinations lead to the table, the adoption flow to
    // the history and its sheet, and the readings to the reach, the check's sentence and the
    // account. The direct calls below show the present state, for which no signal will come.
    connect(&model_->destinations, &BrantelRuntime::ObservableSignal::changed, this,
            &DestinationsSettings::rebuildTable);
    connect(&model_->adoption().flow, &BrantelRuntime::ObservableSignal::changed, this,
            &DestinationsSettings::rebuildHistory);
    connect(&model_->readings(), &BrantelRuntime::ObservableSignal::changed, this,
            &DestinationsSettings::followReadings);
    rebuildTable();
    rebuildHistory();
    rebuildAdvanced();
}

DestinationsSettings::~DestinationsSettings() {
    // The sheet is a child of the window and not of the pane, so it would stay behind when the
    // pane goes. Deleting it later is sound even if one of its own events is being handled now.
    if (sheet_) sheet_->deleteLater();
}

// rebuildHistory does not open the sheet while the pane is hidden. If the flow asked for it
// earlier, this is where the request is met.
void DestinationsSettings::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // At the next turn, once the window that shows the pane is up.
    QTimer::singleShot(0, this, &DestinationsSettings::rebuildHistory);
}

void DestinationsSettings::orderTabLater() {
    // The table's row buttons are made after the controls below the table: Tab goes through
    // them in the order they are read.
    BrantelRuntime::orderTabByReadingLater(this);
}

void DestinationsSettings::setAdvancedExpanded(bool on) {
    // The chevron points right while collapsed and down while open.
    advancedToggle_->setGlyph("chevron.right", on ? 90 : 0);
    advanced_->setVisible(on);
}

// Empty while the label is hidden, whether no check has finished yet or its sentence has been
// withdrawn.
QString DestinationsSettings::verifyResult() const {
    return verify_->isHidden() ? QString() : verify_->text();
}

void DestinationsSettings::setVerifyResult(const QString& sentence) {
    verify_->setText(sentence);
    verify_->show();
    // Remembers whether the engine could be read when the answer came. followReadings compares it
    // with the present to decide whether the sentence still holds.
    verifyRead_ = engineRead();
}

// Only fresh readings count as read; in every other case the list is treated as last known.
bool DestinationsSettings::engineRead() const {
    return model_->readings()().c == DaemonReadings::Case::fresh;
}

// Runs on every new reading. A check answered while the engine was readable stores true; further
// fresh readings leave its sentence alone, and the first one that is not fresh withdraws it.
void DestinationsSettings::followReadings() {
    const bool read = engineRead();
    // A check's sentence holds for the engine as it was: one from before the engine went away
    // (a durable answer), or from while it was away (its advice), no longer says how things are.
    if (verifyRead_ && *verifyRead_ != read) {
        verify_->hide();
        verify_->clear();
        verifyRead_.reset();
    }
    // The table is made again only when readability flips. Doing it on each reading would replace
    // the row buttons under a person's hands for no change in what they show.
    if (table_ && read != shownRead_) rebuildTable();
    rebuildAdvanced();
}

QString DestinationsSettings::controlAddress() const { return address_->text(); }

// The label keeps its last text while its row is hidden, so the row's flag is asked first and a
// hidden account reads as empty.
QString DestinationsSettings::accountName() const {
    return account_ && accountRow_ && !accountRow_->isHidden() ? account_->text() : QString();
}

// Null without a table, and also for a row that has no actions cell, so callers can test the
// result instead of the row number.
DestinationActions* DestinationsSettings::actionsFor(int row) const {
    if (!table_) return nullptr;
    return qobject_cast<DestinationActions*>(table_->cellWidget(row, kColActions));
}

// The account row is made the first time a user name is known. After that it is kept and just
// hidden or shown, with its text refreshed whenever it shows.
void DestinationsSettings::rebuildAdvanced() {
    const auto status = model_->status();
    const bool shows = status && status->smbUser;
    if (!accountRow_ && shows) {
        accountRow_ = labelledRow(settingsText("Time Machine account"), QString(), advanced_, true,
                                  "smbAccount");
        account_ = accountRow_->findChild<QLabel*>("smbAccount");
        advanced_->layout()->addWidget(accountRow_);
    }
    if (accountRow_) {
        if (shows) BrantelRuntime::setPlainText(account_, qs(*status->smbUser));
        accountRow_->setVisible(shows);
    }
}

void DestinationsSettings::rebuildHistory() {
    const auto& flow = model_->adoption().flow();
    const bool shown = flow.showsDetectionRow() || flow.binding().has_value();
    // Made once, on first need, and kept from then on. The row listens to the flow itself, so here
    // only the section around it has to be shown or hidden.
    if (shown && !history_) {
        history_ = new AdoptionSettingsRow(model_, historySection_);
        static_cast<FormSection*>(historySection_)->rows()->addWidget(history_);
    }
    historySection_->setVisible(shown);
    // The adoption sheet shows over the settings window while the flow asks for it.
    const bool wantsSheet = flow.sheet != BrantelKit::AdoptionFlow::Sheet::closed;
    // One sheet at a time, and not before the pane is visible; showEvent comes back here for a
    // request that arrived too early.
    if (wantsSheet && !sheet_ && isVisible()) {
        auto* dialog = new QDialog(window());
        dialog->setObjectName("adoptionSheetDialog");
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        auto* l = new QVBoxLayout(dialog);
        l->setContentsMargins(0, 0, 0, 0);
        // The dialog deletes itself on closing, so the sheet's callback holds a guarded pointer
        // and does nothing once the dialog has gone.
        QPointer<QDialog> guard(dialog);
        l->addWidget(new AdoptionSheet(model_->adoption(), AdoptionSheet::Host::window,
                                       [guard] {
                                           if (guard) guard->close();
                                       },
                                       dialog));
        dialog->setFixedHeight(430);
        Themed::apply(dialog);
        // Tells the flow when a person closes the sheet. If the flow closed it, its sheet state is
        // already closed and no event is sent back. The connection holds the model, so the handler
        // does not depend on the pane's members.
        connect(dialog, &QDialog::finished, this, [model = model_] {
            if (model->adoption().flow().sheet != BrantelKit::AdoptionFlow::Sheet::closed)
                model->adoption().send(BrantelKit::AdoptionFlow::Event::of(
                    BrantelKit::AdoptionFlow::Event::Case::sheetDismissed));
        });
        // Recorded before show(), so that a call back into this method while the dialog is opening
        // finds it and does not make a second one.
        sheet_ = dialog;
        dialog->show();
    } else if (!wantsSheet && sheet_) {
        sheet_->close();
    }
    orderTabLater();
}

void DestinationsSettings::rebuildTable() {
    // A row's button with the focus (its popover has set a budget, say) hands it on to the same
    // button of its row made afresh; the row gone (removed), to the control standing in its place
    // now: the button of that name in the row that moved up, else the pane's first control in its
    // Tab order, which is its reading order (with no row left, the one below the table).
    std::optional<std::pair<std::string, QString>> focused;
    if (QWidget* focus = window()->focusWidget(); table_ && table_->isAncestorOf(focus))
        for (int r = 0; r < table_->rowCount(); ++r)
            if (DestinationActions* actions = actionsFor(r);
                actions && actions->isAncestorOf(focus))
                focused.emplace(actions->destination().id, focus->objectName());
    // The place has to be held before rebuildRows hides the old cells, because hiding the focused
    // button already moves the focus.
    if (focused) BrantelRuntime::KeyboardPlace::hold(this);
    rebuildRows();
    QWidget* again = nullptr;
    // The row is found again by the destination's id and not by its number. If the focus was in
    // row 1 and the destination in row 0 was removed, the same destination now stands in row 0 and
    // its button is still found. With no match the pointer stays null and land() chooses.
    for (int r = 0; focused && table_ && r < table_->rowCount(); ++r)
        if (DestinationActions* actions = actionsFor(r);
            actions && actions->destination().id == focused->first)
            again = actions->findChild<QWidget*>(focused->second);
    BrantelRuntime::KeyboardPlace::land(this, again);
}

// Brings the table in line with the destinations. An empty list replaces the table with the empty
// state; otherwise the table is made if needed, its cells are filled afresh, and the columns are
// measured last, since their widths depend on what the cells ask for.
void DestinationsSettings::rebuildRows() {
    const auto& list = model_->destinations();
    // What is made again goes at the event loop's next turn: hidden at once, so that the keyboard
    // goes to what stands in its place now, never to a control about to go (and then nowhere).
    if (table_)
        for (int r = 0; r < table_->rowCount(); ++r)
            for (int c = 0; c < kColumns; ++c)
                if (QWidget* cell = table_->cellWidget(r, c)) cell->hide();
    if (list.empty()) {
        lastKnown_->hide();
        if (table_) {
            // Deleted at a later turn, because this may be running from a click inside the table.
            // The pointer is cleared at once, so the methods that test table_ treat it as gone.
            table_->hide();
            table_->deleteLater();
            table_ = nullptr;
        }
        if (!empty_) {
            empty_ = new EmptyStateView("externaldrive", settingsText("dest.no-storage-yet"),
                                        settingsText("dest.pick-a-bucket-from-the"), this);
            tableBox_->addWidget(empty_);
        }
        return;
    }
    if (empty_) {
        empty_->deleteLater();
        empty_ = nullptr;
    }
    // The table outlives a refresh, which replaces cells alone. After the list has been empty a
    // new table is made, and it takes its layout from columns_, where a person's changes were
    // kept.
    if (!table_) {
        table_ = new QTableWidget(0, kColumns, this);
        table_->setObjectName("destinationsTable");
        QStringList titles;
        for (auto key : kColumnTitles) titles << settingsText(key);
        table_->setHorizontalHeaderLabels(titles);
        table_->verticalHeader()->hide();
        table_->setSelectionMode(QAbstractItemView::NoSelection);
        table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table_->setFocusPolicy(Qt::NoFocus);
        // Tab leaves the row's buttons for the next control, as everywhere: a table that moves
        // its current cell on Tab keeps the focus on the button it came from.
        table_->setTabKeyNavigation(false);
        table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        table_->setFrameShape(QFrame::NoFrame);
        QHeaderView* header = table_->horizontalHeader();
        header->setSectionsMovable(true);
        header->setStretchLastSection(false);
        header->setMinimumSectionSize(40);
        header->setContextMenuPolicy(Qt::CustomContextMenu);
        // While this flag is set, section changes are the pane's own: they are neither recorded as
        // a person's width nor saved.
        applyingColumns_ = true;
        columns_.applyTo(header);
        applyingColumns_ = false;
        connect(header, &QHeaderView::sectionMoved, this, &DestinationsSettings::columnsChanged);
        connect(header, &QHeaderView::sectionResized, this, [this](int c, int, int size) {
            if (applyingColumns_ || !table_) return;
            // Resizing to the minimum calls this handler again, and that second call does the
            // recording: the status column dragged to 60 goes back to 80, and 80 is what is
            // stored. A size of 0 is let through, as a section gets it when it is hidden.
            if (size > 0 && size < kMinWidth[c]) {
                table_->horizontalHeader()->resizeSection(c, kMinWidth[c]);
                return;
            }
            fitted_[c] = size;  // the person's width
            whole_[c] = std::max(whole_[c], size);
            fitTableWidth();
            columnsChanged();
        });
        connect(header, &QHeaderView::customContextMenuRequested, this,
                &DestinationsSettings::headerMenu);
        // The filter sees the table's resizes, which is how the columns come to share new room
        // when the window grows.
        table_->installEventFilter(this);
        // Inserted at the position of the last-known line, so the table stands above it.
        tableBox_->insertWidget(tableBox_->indexOf(lastKnown_), table_);
    }
    table_->setRowCount(static_cast<int>(list.size()));
    QPointer<DestinationsSettings> self(this);
    // While the engine cannot be read, the list is the last one it gave: whether a bucket
    // answers is not known now, and a line under the table says the figures are the last known.
    shownRead_ = engineRead();
    lastKnown_->setVisible(!shownRead_);
    for (int r = 0; r < static_cast<int>(list.size()); ++r) {
        const CW::Destination& d = list[r];
        const Reach reach = reachOf(d, shownRead_);
        table_->setCellWidget(r, kColStorage, storageCell(d, reach, table_));
        table_->setCellWidget(
            r, kColStatus,
            textCell(settingsText(reach == Reach::connected     ? "dest.status.connected"
                                  : reach == Reach::unreachable ? "dest.status.unreachable"
                                                                : "dest.status.unknown"),
                     table_, TextStyle::caption, true, reach != Reach::unreachable,
                     reach == Reach::unreachable, "statusText"));
        table_->setCellWidget(r, kColEndpoint, endpointCell(qs(d.endpoint), table_));
        QWidget* space = textCell(BudgetText::reading(d), table_, TextStyle::callout, false, true,
                                  false, "spaceText");
        space->findChild<QLabel*>("spaceText")->setWordWrap(true);  // over two lines if need be
        table_->setCellWidget(r, kColSpace, space);
        // The callbacks own copies of the destination, since the list may have changed by the time
        // they run. The check also takes a guarded pane pointer for its answer.
        table_->setCellWidget(
            r, kColActions,
            new DestinationActions(
                model_, d,
                [model = model_, d, self] { BrantelRuntime::spawn(runVerify(model, d, self)); },
                [model = model_, d] { BrantelRuntime::spawn(runRemove(model, d)); }, table_));
        table_->setRowHeight(r, 34);
    }
    // Columns fit their contents (the endpoint up to a cap, then cut in its middle), never below
    // their header's title or their minimum; the row's buttons are never cut. A width the user
    // left wider stays. The table is as wide as its columns, and the pane asks for that room.
    applyingColumns_ = true;
    QHeaderView* header = table_->horizontalHeader();
    for (int c = 0; c < kColumns; ++c) {
        // need is the width the column must have, whole the width at which nothing is cut or
        // wrapped. An endpoint cell asking for 210 gives a content of 211: with a short header
        // title, need stops at the cap of 140, while whole becomes 211 and shareRoom may later
        // hand out the 71 between them.
        int need = std::max(kMinWidth[c], header->sectionSizeHint(c));
        int whole = need;
        for (int r = 0; r < table_->rowCount(); ++r)
            if (QWidget* cell = table_->cellWidget(r, c)) {
                const int content = cell->sizeHint().width() + 1;  // and the grid line
                const int cap = c == kColEndpoint ? kEndpointCap
                                : c == kColSpace  ? kSpaceCap
                                                  : content;
                need = std::max(need, std::min(content, cap));
                whole = std::max(whole, content);
                // Whole, a wrapping reading stands on one line.
                if (auto* l = cell->findChild<QLabel*>("spaceText"); l && l->wordWrap())
                    whole = std::max(whole, l->fontMetrics().horizontalAdvance(l->text()) + 14);
            }
        // A stored width can widen a column but not squeeze it: with a need of 140, a stored 100
        // gives 140 and a stored 200 gives 200.
        const int stored = columns_.table.widths.empty() ? 0 : columns_.table.widths[c];
        fitted_[c] = std::max(need, stored);
        whole_[c] = std::max(whole, fitted_[c]);
        header->resizeSection(c, fitted_[c]);
    }
    // Has to be cleared before fitTableWidth, because shareRoom returns at once while it is set
    // and the columns would not fill the card.
    applyingColumns_ = false;
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fitTableWidth();
    orderTabLater();
}

// A row is as tall as its tallest cell at its column's width (the space used may wrap).
void DestinationsSettings::fitRowHeights() {
    QHeaderView* header = table_->horizontalHeader();
    for (int r = 0; r < table_->rowCount(); ++r) {
        int rowHeight = 34;
        for (int c = 0; c < kColumns; ++c) {
            QWidget* cell = table_->cellWidget(r, c);
            if (cell == nullptr || header->isSectionHidden(c)) continue;
            // The grid line takes one unit of the section, so the height is asked for at the width
            // the cell really gets.
            const int w = header->sectionSize(c) - 1;
            const int h =
                cell->hasHeightForWidth() ? cell->heightForWidth(w) : cell->sizeHint().height();
            // Eight units of air around the content, and never under 34: a cell 20 high needs 28
            // and the row stays at 34, while one 40 high makes it 48.
            rowHeight = std::max(rowHeight, h + 8);
        }
        table_->setRowHeight(r, rowHeight);
    }
    int height = table_->horizontalHeader()->sizeHint().height() + 2;
    for (int r = 0; r < table_->rowCount(); ++r) height += table_->rowHeight(r);
    // The table is as tall as its header and rows together, so it has no need to scroll up and
    // down by itself. The resize this causes may come back through eventFilter to shareRoom; the
    // same sizes come out again, so it ends there.
    table_->setFixedHeight(height);
}

// The table is at least as wide as its fitted columns and spans its card: room the card gives
// beyond the fitted widths goes to the space used, then to the endpoint, until they show whole,
// and what is left to the storage column, so the header band runs to the card's edge and no
// empty header follows the last column.
void DestinationsSettings::fitTableWidth() {
    if (!table_) return;
    const QHeaderView* header = table_->horizontalHeader();
    int fitted = 0;
    for (int c = 0; c < kColumns; ++c)
        if (!header->isSectionHidden(c)) fitted += fitted_[c];
    // Counts the shown columns at their fitted widths, without shared room. Counting that too
    // would raise the minimum with each widening, and the table could not shrink again.
    table_->setMinimumWidth(fitted + 2 * table_->frameWidth());
    shareRoom();
}

// Every pass starts from the fitted widths, so room given out earlier is not counted twice. With
// 220, 90, 140, 150 and 230 fitted and 900 inside the frame, 70 is left. If the space column needs
// 180 to show whole it takes 30, and the endpoint gets the other 40.
void DestinationsSettings::shareRoom() {
    if (!table_ || applyingColumns_) return;
    QHeaderView* header = table_->horizontalHeader();
    // The width inside the frame (the viewport follows only after the table's own resize).
    int room = table_->contentsRect().width();
    for (int c = 0; c < kColumns; ++c)
        if (!header->isSectionHidden(c)) room -= fitted_[c];
    applyingColumns_ = true;
    int widest = -1;  // the first shown of storage, space, endpoint: it takes what is left
    for (int c : {kColSpace, kColEndpoint, kColStorage, kColStatus, kColActions}) {
        if (header->isSectionHidden(c)) continue;
        int width = fitted_[c];
        // With no room, or less than none while the table is still narrower than its columns,
        // every column stays at its fitted width.
        if (room > 0) {
            const int more = std::max(0, std::min(room, whole_[c] - fitted_[c]));
            width += more;
            room -= more;
        }
        if (header->sectionSize(c) != width) header->resizeSection(c, width);
    }
    for (int c : {kColStorage, kColSpace, kColEndpoint})
        if (!header->isSectionHidden(c)) {
            widest = c;
            break;
        }
    // What is left once the columns show whole goes to a single column, so the shown columns add
    // up to the full width inside the frame.
    if (room > 0 && widest >= 0) header->resizeSection(widest, header->sectionSize(widest) + room);
    applyingColumns_ = false;
    // Comes after the widths are final, because the height of a wrapped reading depends on the
    // width of its column.
    fitRowHeights();
}

bool DestinationsSettings::eventFilter(QObject* watched, QEvent* event) {
    // The table has not handled the event yet and still does so afterwards, since the event is
    // passed on and not consumed.
    if (watched == table_ && event->type() == QEvent::Resize) shareRoom();
    return QWidget::eventFilter(watched, event);
}

void DestinationsSettings::columnsChanged() {
    if (applyingColumns_ || !table_) return;
    const auto now = DestinationsColumnState::of(table_->horizontalHeader());
    // Many signals leave the layout as it was. Comparing first keeps those from writing the
    // preferences again.
    if (now == columns_) return;
    columns_ = now;
    columns_.save();
}

// Hides or shows a column for the header menu. A column number outside the table, or a call
// without a table, does nothing.
void DestinationsSettings::setColumnShown(int column, bool shown) {
    if (!table_ || column < 0 || column >= kColumns) return;
    QHeaderView* header = table_->horizontalHeader();
    // With every column hidden there would be no header left on which to open the menu that brings
    // them back.
    if (!shown && header->count() - header->hiddenSectionCount() <= 1) return;  // keep one
    header->setSectionHidden(column, !shown);
    // A column coming back too narrow takes its ideal width and not just the minimum: the status
    // column at 50 returns at 90.
    if (shown && header->sectionSize(column) < kMinWidth[column])
        header->resizeSection(column, std::max(kIdealWidth[column], kMinWidth[column]));
    // The new size becomes the fitted width before the room is shared, or shareRoom would set the
    // column back to its former one. A hidden column is skipped there, whatever is recorded for
    // it.
    fitted_[column] = header->sectionSize(column);
    whole_[column] = std::max(whole_[column], fitted_[column]);
    fitTableWidth();
    columnsChanged();
}

void DestinationsSettings::headerMenu(const QPoint& at) {
    if (!table_) return;
    QHeaderView* header = table_->horizontalHeader();
    QMenu menu(this);
    for (int c = 0; c < kColumns; ++c) {
        QAction* a = menu.addAction(settingsText(kColumnTitles[c]));
        a->setCheckable(true);
        a->setChecked(!header->isSectionHidden(c));
        // Connected after the tick is set, so that filling the menu toggles nothing. The action
        // passes a column number and no header pointer: events still run while the menu is open,
        // the table may go in that time, and setColumnShown checks for it again.
        connect(a, &QAction::toggled, this, [this, c](bool on) { setColumnShown(c, on); });
    }
    menu.exec(header->mapToGlobal(at));
}

}  // namespace Brantel
