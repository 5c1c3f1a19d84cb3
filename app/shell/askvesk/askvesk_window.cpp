/*
 * Builds the assistant window's widgets and keeps them in step with one session model. Input goes
 * to the model through send, runFind and the stronger-model toggle; the model's change signals
 * come back to render, renderMessages and renderFindAnswer, which set the widgets from its values.
 * Both lanes are built once and then shown or hidden, so typed text outlives a lane switch, while
 * bubbles and find rows are thrown away and made again. The constructor builds both lanes before
 * it connects the signals, because render touches widgets of both.
 */
#include "app/shell/askvesk/askvesk_window.hpp"

#include "app/shell/askvesk/askvesk_staging.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/runtime/glyph_view.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/language_model.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/askvesk/askvesk_copy.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "platform/desktop/workspace.hpp"

namespace Brantel {
namespace {

using BrantelRuntime::TextStyle;
using M = AskVeskSessionMachine;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Asked afresh on each call and not subscribed to here, so a change in availability shows at the
// next render, for example when the window is shown again.
bool modelAvailable() { return BrantelRuntime::systemLanguageModel()->availability().available; }

QLabel* secondary(const QString& text, TextStyle style, QWidget* parent, const char* name) {
    return BrantelRuntime::secondaryLabel(text, style, parent, name);
}

// A symbol in the secondary text colour of the window it is drawn in.
QWidget* symbol(const QString& name, int size, QWidget* parent) {
    return new BrantelRuntime::GlyphView(name, size, {}, parent);
}

// The warning label: the triangle and the text, caption font, both in the failure colour.
class WarningLabel : public QWidget {
  public:
    WarningLabel(QWidget* parent, const char* name) : QWidget(parent) {
        setObjectName(name);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        icon_ = new QLabel(this);
        icon_->setFixedSize(14, 14);
        icon_->setAccessibleName(QString());
        text_ = BrantelRuntime::plainLabel(QString(), this);
        text_->setObjectName("warningText");
        text_->setFont(BrantelRuntime::font(TextStyle::caption));
        text_->setWordWrap(true);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The wrapped text needs more height as the label gets narrower, so the policy must tell
        // the layout to ask for a height per width.
        policy.setHeightForWidth(true);
        text_->setSizePolicy(policy);
        row->addWidget(icon_, 0, Qt::AlignTop);
        row->addWidget(text_, 1);
        paint();
    }
    // Sets the accessible name along with the visible text, so that assistive technologies read
    // the same warning from the widget as a whole.
    void setText(const QString& text) {
        BrantelRuntime::setPlainText(text_, text);
        setAccessibleName(text);
    }
    QLabel* text() const { return text_; }

  protected:
    // The colour and the pixmap are fixed values made for one palette, so they are made again when
    // the palette changes. paint() sets the palette of the child label, not of this widget, and so
    // does not set off this handler again.
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        if (e->type() == QEvent::PaletteChange) paint();
    }

  private:
    void paint() {
        const QColor color = Surfaces::failure().resolve(this);
        QPalette p = text_->palette();
        p.setColor(QPalette::WindowText, color);
        text_->setPalette(p);
        icon_->setPixmap(BrantelRuntime::Glyphs::pixmap("exclamationmark.triangle", color, 14,
                                                        devicePixelRatioF()));
    }
    QLabel* icon_;
    QLabel* text_;
};

// A citation row is one element for assistive technologies: its name is "<name>, <cite>", its
// labels are not read out on their own, and its Open button is the element's press action.
class CitationRowAccessible : public QAccessibleWidget {
  public:
    explicit CitationRowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ListItem) {}
    // With no children reported, the row's symbol and labels are not offered as separate elements;
    // childCount, child and indexOfChild have to agree on this.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    // A row without an Open button offers no action, and doAction makes the same check, so a press
    // on such a row does nothing.
    QStringList actionNames() const override {
        return row()->openButton() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& name) override {
        if (name == pressAction() && row()->openButton()) row()->openButton()->click();
    }

  private:
    // The cast holds because the factory below makes this interface for the class name
    // Brantel::CitationRow alone.
    CitationRow* row() const { return static_cast<CitationRow*>(widget()); }
};

// Qt asks the installed factories with a class name as the key; a null answer lets it go on to
// other factories. The key is the meta-object's name, namespace included, so renaming or moving
// CitationRow means changing this string too, or rows fall back to the plain widget interface.
QAccessibleInterface* citationRowAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("Brantel::CitationRow") && object->isWidgetType())
        return new CitationRowAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

// A citation or action without a target is ignored, so the click handlers need no check of their
// own.
void revealTimeMachine(const std::optional<AskVeskModel::TimeMachineTarget>& target) {
    if (!target) return;
    AskVeskOpening::SystemSurface().reveal(*target);
}

}  // namespace

// ---- AskVeskOpening

void AskVeskOpening::SystemSurface::reveal(const AskVeskModel::TimeMachineTarget& target) {
    // Without a workspace the request is dropped silently.
    if (AppRoot::workspace != nullptr)
        AppRoot::workspace->revealBackupItem({q(target.snapshot), q(target.path)});
}

// ---- CitationRow

CitationRow::CitationRow(AskVeskModel::Citation citation, std::shared_ptr<AppModel> model,
                         const QString& parentArea, QWidget* parent)
    : QWidget(parent), citation_(std::move(citation)), model_(std::move(model)) {
    setObjectName("citationRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(symbol("doc.text", 16, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* name = BrantelRuntime::plainLabel(q(citation_.name), this);
    name->setObjectName("citationName");
    name->setFont(BrantelRuntime::font(TextStyle::callout));
    name->setWordWrap(false);
    name->setMinimumWidth(0);
    // The Ignored policy and the zero minimum width let a long file name be cut off at the row's
    // edge. With its natural width as a minimum, the name would push the Open button out of view,
    // as the message list has no horizontal scroll bar.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QLabel* cite = secondary(q(citation_.cite), TextStyle::caption, this, "citationCite");
    cite->setWordWrap(false);
    texts->addWidget(name);
    texts->addWidget(cite);
    row->addLayout(texts, 1);
    // open_ stays null for a citation that can't be opened, and the accessible interface reads
    // that null as "no action".
    if (citation_.openable) {
        open_ = kitButton(ButtonRole::secondary, q(AskVeskCopy::openButton()), this,
                          TextStyle::callout);
        open_->setObjectName("citationOpen");
        row->addWidget(open_, 0, Qt::AlignVCenter);
        // The target is read from the row's own copy of the citation at the time of the click, so
        // the row does not depend on the message or find result it was made from.
        connect(open_, &QPushButton::clicked, this, [this] { revealTimeMachine(citation_.target); });
    }
    // One element for assistive technologies: name, a comma and a space, and the cite.
    static const bool factory = [] {
        // Runs inside a static initializer, so the factory is installed when the first row is made
        // and not again for later rows.
        QAccessible::installFactory(citationRowAccessible);
        return true;
    }();
    (void)factory;
    setAccessibleName(q(citation_.name) + QStringLiteral(", ") + q(citation_.cite));
    gridProbe(this, "citation", parentArea);
}

// ---- MessageBubble

MessageBubble::MessageBubble(AskVeskModel::Message message, std::shared_ptr<AppModel> model,
                             QWidget* parent)
    : QFrame(parent), message_(std::move(message)) {
    setObjectName("messageBubble");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    QLabel* text = BrantelRuntime::plainLabel(q(message_.text), this);
    text->setObjectName("messageText");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(text);
    for (const AskVeskModel::Citation& c : message_.citations)
        column->addWidget(new CitationRow(c, model, "conversation", this));
    // action_ stays null for a message without an action. The click handler may dereference
    // message_.action because it is connected only in this branch and message_ is not changed
    // after construction.
    if (message_.action) {
        auto* action = kitButton(ButtonRole::secondary, q(AskVeskCopy::openInTimeMachine()), this,
                                 TextStyle::callout);
        action->setObjectName("openInTimeMachine");
        action->setGlyph("clock.arrow.circlepath");  // in the title's colour
        action_ = action;
        column->addWidget(action_, 0, Qt::AlignLeft);
        connect(action_, &QPushButton::clicked, this,
                [this] { revealTimeMachine(message_.action->target); });
    }
    gridProbe(this, "bubble", "conversation");
}

// Draws the whole bubble without calling QFrame's own painting. The colours are looked up in the
// palette at each paint, so a palette change needs no cached state to be refreshed.
void MessageBubble::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Stroked inside the border: the 1-point line's centre half a point in.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // For a bubble 100 wide the path runs from 0.5 to 99.5, so the 1-point line covers 0 to 1 and
    // 99 to 100 and is not clipped at the edge.
    QPainterPath shape;
    shape.addRoundedRect(r, 8, 8);
    p.fillPath(shape, palette().color(QPalette::Base));
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawPath(shape);
}

// ---- QuestionField

QuestionField::QuestionField(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName("questionField");
    // Tab moves on to the next control instead of typing a tab; a pasted tab can still get in,
    // which is why trimmedForSend strips tabs.
    setTabChangesFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The layout keeps a size hint until it is told to ask again, so the field would not grow or
    // shrink with its text without this call.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
}

QSize QuestionField::sizeHint() const {
    const QFontMetrics fm(font());
    // For a QPlainTextEdit the document's height is a count of lines, not pixels, and wrapped
    // lines count too. It is held between 1 and 6: with a line spacing of 16 and a frame of 10, an
    // empty field is 26 high, three lines make 58, and nine lines stop at 106, after which the
    // text scrolls inside the field.
    const int lines = std::clamp(static_cast<int>(document()->size().height()), 1, 6);
    const int frame = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
    return {200, lines * fm.lineSpacing() + frame};
}

// The minimum equals the hint, so a tight window takes height from the message list and not from
// the lines being typed.
QSize QuestionField::minimumSizeHint() const { return sizeHint(); }

void QuestionField::keyPressEvent(QKeyEvent* event) {
    // Return and the keypad's Enter are both handled here and never reach the base class, which
    // would add a line break of its own. Modifiers other than Shift submit as well.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (event->modifiers() & Qt::ShiftModifier) {
            insertPlainText(QStringLiteral("\n"));
        } else {
            // Emitted even when the text is empty or a request is running; send() decides whether
            // to act on it.
            emit submitted();
        }
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// ---- AskVeskWindow

QString AskVeskWindow::aboutCopy() {
    // The text is converted once, on the first call, and kept; the two functions below work the
    // same way.
    static const QString text = q(AskVeskCopy::aboutCopy());
    return text;
}

QString AskVeskWindow::fallbackNote() {
    static const QString text = q(AskVeskCopy::fallbackCopy());
    return text;
}

QString AskVeskWindow::consentLine() {
    static const QString text = q(AskVeskCopy::consentLine());
    return text;
}

QString AskVeskWindow::trimmedForSend(const QString& text) {
    // Line breaks are control characters, not space separators, so they end the trimming: "
    // \thello\n " becomes "hello\n". QString::trimmed() would take the line break as well.
    const auto blank = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    // Both loops stop where from meets to, so a text of blanks alone gives an empty string, which
    // refuses() then turns away.
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && blank(text[from])) ++from;
    while (to > from && blank(text[to - 1])) --to;
    return text.mid(from, to - from);
}

AskVeskWindow::AskVeskWindow(BrantelKit::ControlClient client, std::shared_ptr<AppModel> model,
                             QWidget* parent)
    : QWidget(parent), model_(std::move(model)), session_(new AskVeskModel(std::move(client), this)) {
    setObjectName("askVeskWindow");
    setFixedWidth(460);
    setMinimumHeight(320);
    setMaximumHeight(560);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(12);
    conversation_ = buildConversation();
    findLane_ = buildFind();
    column_->addWidget(conversation_, 1);
    column_->addWidget(findLane_, 1);
    gridArea(this, "askvesk", 0);

    // The lane is chosen anew on every change; the message list and the find answer are made
    // again only when their own values change.
    for (BrantelRuntime::ObservableSignal* o :
         std::initializer_list<BrantelRuntime::ObservableSignal*>{
             &session_->messages, &session_->machine, &session_->errorLine, &session_->cloud,
             &session_->fallbackState})
        connect(o, &BrantelRuntime::ObservableSignal::changed, this, &AskVeskWindow::render);
    // Connected after render, so for a change of the messages the lane and the visibility of the
    // list are set before the bubbles are made again.
    connect(&session_->messages, &BrantelRuntime::ObservableSignal::changed, this,
            &AskVeskWindow::renderMessages);
    connect(&session_->fallbackState, &BrantelRuntime::ObservableSignal::changed, this,
            &AskVeskWindow::renderFindAnswer);
    // A state the screenshot tooling prepared is shown by this window alone.
    AskVeskSnapshotStaging::stageNewWindowModel(*session_);
    // The first fill is done by hand, since a model that was not staged may not have signalled
    // anything. It comes after staging so that the window starts out with the prepared state.
    renderMessages();
    renderFindAnswer();
    render();
}

QWidget* AskVeskWindow::buildConversation() {
    auto* lane = new QWidget(this);
    lane->setObjectName("conversationLane");
    auto* column = new QVBoxLayout(lane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // 1. The messages, or the empty state.
    emptyState_ = new QWidget(lane);
    emptyState_->setObjectName("emptyState");
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setSpacing(8);
    empty->addStretch(1);
    empty->addWidget(symbol("sparkles", 32, emptyState_), 0, Qt::AlignHCenter);
    QLabel* title = BrantelRuntime::plainLabel(q(AskVeskCopy::emptyTitle()), emptyState_);
    title->setObjectName("emptyTitle");
    title->setFont(BrantelRuntime::font(TextStyle::title2));
    title->setAlignment(Qt::AlignHCenter);
    empty->addWidget(title);
    QLabel* about = secondary(aboutCopy(), TextStyle::body, emptyState_, "aboutCopy");
    about->setAlignment(Qt::AlignHCenter);
    empty->addWidget(about);
    empty->addStretch(1);
    column->addWidget(emptyState_, 1);

    scroll_ = new QScrollArea(lane);
    scroll_->setObjectName("messages");
    // The list takes the width of the viewport, so bubbles wrap to it and extra text goes into
    // height, which is what moves the scroll range below.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    list->setObjectName("messageList");
    bubbles_ = new QVBoxLayout(list);
    bubbles_->setContentsMargins(4, 0, 4, 0);
    bubbles_->setSpacing(12);
    scroll_->setWidget(list);
    QScrollBar* bar = scroll_->verticalScrollBar();
    // New bubbles get their final height in a later layout pass, after renderMessages has read the
    // old maximum. While the pin is set, each change of the range moves the list to the new end.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (pinToBottom_) bar->setValue(max);
    });
    // Sent for the user's own scrolling and not for setValue(), so the pinning above doesn't
    // release itself. Once the user scrolls, later height changes leave the position alone until
    // the message count changes again.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { pinToBottom_ = false; });
    gridArea(scroll_, "conversation", 4);
    column->addWidget(scroll_, 1);

    // 2. The error line.
    auto* error = new WarningLabel(lane, "errorLine");
    // Kept as a plain QWidget pointer because WarningLabel is known only in this source file;
    // render() casts it back, so it must stay a WarningLabel.
    errorLine_ = error;
    errorText_ = error->text();
    column->addWidget(errorLine_);

    // 3. The question row.
    auto* questionRow = new QWidget(lane);
    questionRow->setObjectName("questionRow");
    auto* row = new QHBoxLayout(questionRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    question_ = new QuestionField(questionRow);
    question_->setPlaceholderText(q(AskVeskCopy::askPlaceholder()));
    ask_ = kitButton(ButtonRole::secondary, q(AskVeskCopy::askButton()), questionRow);
    ask_->setObjectName("askButton");
    ask_->setDefault(true);
    row->addWidget(question_, 1, Qt::AlignVCenter);
    row->addWidget(ask_, 0, Qt::AlignVCenter);
    gridProbe(questionRow, "question-row", "askvesk");
    column->addWidget(questionRow);
    connect(question_, &QuestionField::submitted, this, &AskVeskWindow::send);
    connect(question_, &QPlainTextEdit::textChanged, this, &AskVeskWindow::updateButtons);
    connect(ask_, &QPushButton::clicked, this, &AskVeskWindow::send);
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), lane);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
        // The button's enabled state already reflects the text and the running request, and send()
        // checks both again.
        if (ask_->isEnabled()) send();
    });

    // 4. The stronger model.
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    toggle_ = new QCheckBox(q(AskVeskCopy::useStrongerModel()), lane);
    toggle_->setObjectName("strongerModel");
    toggle_->setFont(BrantelRuntime::font(TextStyle::callout));
    consent_ = secondary(consentLine(), TextStyle::caption, lane, "consentLine");
    block->addWidget(toggle_);
    block->addWidget(consent_);
    column->addLayout(block);
    // The model's cloud value is the one that counts: setting it leads back to render, which shows
    // or hides the consent line.
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) { session_->cloud.set(on); });
    return lane;
}

QWidget* AskVeskWindow::buildFind() {
    auto* lane = new QWidget(this);
    lane->setObjectName("findLane");
    findColumn_ = new QVBoxLayout(lane);
    findColumn_->setContentsMargins(0, 0, 0, 0);
    findColumn_->setSpacing(12);
    // Must stay the first item of the column, because render() changes the stretch of index 0 to
    // switch between centred and top-aligned.
    findColumn_->addStretch(1);  // above: only while centred
    findColumn_->addWidget(secondary(aboutCopy(), TextStyle::callout, lane, "aboutCopy"));
    note_ = secondary(fallbackNote(), TextStyle::callout, lane, "fallbackNote");
    findColumn_->addWidget(note_);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    findTerms_ = new QLineEdit(lane);
    findTerms_->setObjectName("findField");
    findTerms_->setPlaceholderText(q(AskVeskCopy::findPlaceholder()));
    find_ = kitButton(ButtonRole::secondary, q(AskVeskCopy::findButton()), lane);
    find_->setObjectName("findButton");
    row->addWidget(findTerms_, 1);
    row->addWidget(find_);
    findColumn_->addLayout(row);
    answer_ = new QWidget(lane);
    answer_->setObjectName("findAnswer");
    auto* answerColumn = new QVBoxLayout(answer_);
    answerColumn->setContentsMargins(0, 0, 0, 0);
    answerColumn->setSpacing(8);
    findColumn_->addWidget(answer_);
    findColumn_->addStretch(1);
    gridArea(lane, "fallback", 0);
    connect(findTerms_, &QLineEdit::returnPressed, this, &AskVeskWindow::runFind);
    connect(findTerms_, &QLineEdit::textChanged, this, &AskVeskWindow::updateButtons);
    connect(find_, &QPushButton::clicked, this, &AskVeskWindow::runFind);
    return lane;
}

AskVeskWindow::Lane AskVeskWindow::chosenLane() const {
    // The order matters: with messages present, a find result does not take the window away from
    // the conversation. With no messages, a result other than Empty, a refusal included, keeps the
    // find lane even if the model is available.
    if (!session_->messages.get().empty()) return Lane::conversation;
    if (!std::holds_alternative<AskVeskModel::AnswerState::Empty>(session_->fallbackState.get().value))
        return Lane::find;
    return modelAvailable() ? Lane::conversation : Lane::find;
}

// Sets everything that depends on the model's state except the bubbles and the answer rows, and
// can be run at any time with the same result. showEvent relies on it to refresh lane_.
void AskVeskWindow::render() {
    lane_ = chosenLane();
    const bool talking = lane_ == Lane::conversation;
    conversation_->setVisible(talking);
    findLane_->setVisible(!talking);

    const bool noMessages = session_->messages.get().empty();
    emptyState_->setVisible(noMessages);
    scroll_->setVisible(!noMessages);
    const auto& error = session_->errorLine.get();
    static_cast<WarningLabel*>(errorLine_)->setText(error ? q(*error) : QString());
    errorLine_->setVisible(error.has_value());
    {
        // Without the blocker, setChecked would send toggled and write the value back into the
        // model from inside its own change handler.
        const QSignalBlocker quiet(toggle_);
        toggle_->setChecked(session_->cloud.get());
    }
    consent_->setVisible(session_->cloud.get());

    // The find lane can also be showing an earlier result while the model is available, so the
    // note has its own condition and doesn't follow the lane.
    note_->setVisible(!modelAvailable());
    const bool empty =
        std::holds_alternative<AskVeskModel::AnswerState::Empty>(session_->fallbackState.get().value);
    // Centred while there is no answer, else aligned to the top.
    findColumn_->setStretch(0, empty ? 1 : 0);
    updateButtons();
}

void AskVeskWindow::renderMessages() {
    const auto& messages = session_->messages.get();
    // The bubbles are made again, above a trailing stretch.
    BrantelConnect::clearLayout(bubbles_);
    for (const AskVeskModel::Message& m : messages) {
        auto* bubble = new MessageBubble(m, model_, scroll_->widget());
        bubbles_->addWidget(bubble);
        // The list may already be on screen, and a child added to a visible parent starts out
        // hidden.
        bubble->show();
    }
    bubbles_->addStretch(1);
    // The first fill never counts as a change, so a window opened with three messages starts at
    // the top; a fourth message then pins the list to the end. A rebuild with the count still at
    // four does not move it.
    const bool countChanged = messagesShown_ && messages.size() != shownMessages_;
    shownMessages_ = messages.size();
    messagesShown_ = true;
    // A new count puts the last message at the bottom edge, also as the list settles into its
    // new height; an unchanged count leaves the list where it is.
    pinToBottom_ = countChanged && !messages.empty();
    // Goes to the end as far as it is known now; the rangeChanged handler follows when the new
    // bubbles have been laid out.
    if (pinToBottom_) {
        QScrollBar* bar = scroll_->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

void AskVeskWindow::renderFindAnswer() {
    QLayout* column = answer_->layout();
    BrantelConnect::clearLayout(column);
    const auto& state = session_->fallbackState.get().value;
    // The Empty state matches none of the branches and leaves the column without items, as does a
    // Rows value with no rows and no further matches.
    if (const auto* rows = std::get_if<AskVeskModel::AnswerState::Rows>(&state)) {
        for (const FileRow& row : rows->rows)
            column->addWidget(
                new CitationRow(AskVeskModel::Citation::fromRow(row), nullptr, "fallback", answer_));
        if (rows->more)
            column->addWidget(secondary(q(AskVeskCopy::moreMatches()), TextStyle::caption, answer_,
                                        "moreMatches"));
    } else if (const auto* refused = std::get_if<AskVeskModel::AnswerState::Refused>(&state)) {
        auto* warning = new WarningLabel(answer_, "refusedLine");
        warning->setText(q(refused->text));
        column->addWidget(warning);
    } else if (std::holds_alternative<AskVeskModel::AnswerState::NotFound>(state)) {
        column->addWidget(secondary(q(AskVeskCopy::notFound()), TextStyle::body, answer_, "notFound"));
    }
    for (int i = 0; i < column->count(); ++i)
        if (QWidget* w = column->itemAt(i)->widget()) w->show();
    // Hidden when there is nothing in it, so that the empty widget doesn't add a gap to the find
    // column.
    answer_->setVisible(column->count() > 0);
}

// Expects text that has been through trimmedForSend. A running question also blocks a find and the
// other way round, so the window starts one request at a time.
bool AskVeskWindow::refuses(const QString& trimmed) const {
    const M::State s = session_->machine.get();
    return trimmed.isEmpty() || s.turn == M::TurnPhase::asking || s.find == M::FindPhase::finding;
}

// Touches the buttons of both lanes, so it must not run before buildFind has made the second one.
// It is called on text changes and from render, which covers the start and end of a request.
void AskVeskWindow::updateButtons() {
    ask_->setEnabled(!refuses(trimmedForSend(question_->toPlainText())));
    find_->setEnabled(!refuses(trimmedForSend(findTerms_->text())));
}

void AskVeskWindow::send() {
    const QString trimmed = trimmedForSend(question_->toPlainText());
    // Checked here as well as on the button, because Return in the field gets here without the
    // button. A refused question stays in the field.
    if (refuses(trimmed)) return;
    // The text was copied above, so the field can be emptied before the request starts; this also
    // sends textChanged, which disables the Ask button.
    question_->clear();
    BrantelRuntime::spawn(session_->ask(trimmed.toStdString()));
}

// Unlike send(), leaves the terms in the field, so they can be changed and searched again.
void AskVeskWindow::runFind() {
    const QString trimmed = trimmedForSend(findTerms_->text());
    if (refuses(trimmed)) return;
    BrantelRuntime::spawn(session_->runFind(trimmed.toStdString()));
}

void AskVeskWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Run before the focus is set, so that lane_ matches the model's state now and the keyboard
    // doesn't go to a field in the hidden lane.
    render();
    // The field of the lane shown takes the keyboard.
    if (lane_ == Lane::conversation)
        question_->setFocus(Qt::OtherFocusReason);
    else
        findTerms_->setFocus(Qt::OtherFocusReason);
}

}  // namespace Brantel
