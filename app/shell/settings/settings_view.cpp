/*
 * Runs the sidebar, the search and the detail column around one shared value, the model's
 * settingsTab. A row click, a search that rules out the current pane, or Return in the field only
 * sets that value; its changed signal then moves the selection and swaps the page, so a change
 * made elsewhere takes the same path. The search text decides which rows exist, and each row
 * carries its pane's number because filtered rows no longer line up with the enum. While code
 * refills the list or moves the selection, rebuilding_ stops the list's signals from writing back
 * to the model.
 */
#include "app/shell/settings/settings_view.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/runtime/focus_ring.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/settings/durability_settings.hpp"
#include "app/shell/settings/pane_pages.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/settings_strings.hpp"
#include "app/shell/settings/status_banner.hpp"
#include "app/shell/ui/window_helpers.hpp"

namespace Brantel {

namespace {

// The size is passed along because a string_view promises no terminating zero. Latin-1 is enough,
// as the raw values are plain ASCII.
QString tabName(SettingsTab t) { return QString::fromLatin1(rawValue(t).data(), rawValue(t).size()); }

// Makes the pane's content as a child of `parent`. A new SettingsTab value needs a case here as
// well as entries in kAllSettingsTabs, rawValue and kSettingsTabInfo; without one it gets the
// blank widget at the end.
QWidget* paneView(const std::shared_ptr<AppModel>& model, SettingsTab tab, QWidget* parent) {
    switch (tab) {
        case SettingsTab::destinations:
            return new DestinationsSettings(model, parent);
        case SettingsTab::durability:
            return new DurabilitySettings(model, parent);
        case SettingsTab::appearance:
            return SettingsPages::appearance(model, parent);
        case SettingsTab::presence:
            return SettingsPages::presence(model, parent);
        case SettingsTab::about:
            return SettingsPages::about(model, parent);
    }
    return new QWidget(parent);
}

// A sidebar row: the selection is a rounded bar inset from the column's edges; the symbol and
// the title are in the ink on the highlight while selected, in the text colour otherwise.
class SidebarRow final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Draws the whole row itself and never calls the base paint, so the style adds no selection or
    // focus frame of its own. The order matters: ring, then fill, then symbol and title on top.
    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The option passed in is const and lacks the item's data; initStyleOption fills the copy
        // with the row's icon, text and font.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QPalette& pal = opt.palette;
        const bool selected = opt.state & QStyle::State_Selected;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRectF bar = QRectF(opt.rect).adjusted(8, 1, -8, -1);
        // Reached from the keyboard, the row has the focus ring round its bar, and its
        // selection stands inside it.
        const bool ring = (opt.state & QStyle::State_HasFocus) &&
                          (opt.state & QStyle::State_KeyboardFocusChange);
        if (ring)
            BrantelRuntime::FocusRing::paint(*p, bar, 6, BrantelRuntime::FocusRing::color(pal));
        if (selected) {
            // With the ring showing, the fill shrinks by the ring's width plus its gap, and its
            // corner radius shrinks by the same amount so the two curves stay parallel: an inset
            // of 3 would turn radius 6 into 3.
            const double in = ring ? BrantelRuntime::FocusRing::kWidth +
                                         BrantelRuntime::FocusRing::kGap
                                   : 0;
            QPainterPath shape;
            shape.addRoundedRect(bar.adjusted(in, in, -in, -in), 6 - in, 6 - in);
            // The Active group is named outright, so the selection keeps its full colour while the
            // window is in the background. The title's pen below does the same.
            p->fillPath(shape, pal.color(QPalette::Active, QPalette::Highlight));
        } else if (opt.state & QStyle::State_MouseOver) {
            QColor hover = pal.color(QPalette::WindowText);
            hover.setAlphaF(0.06f);
            QPainterPath shape;
            shape.addRoundedRect(bar, 6, 6);
            p->fillPath(shape, hover);
        }
        const QSize iconSize = opt.decorationSize;
        // QRect::center rounds down, and the + 1 makes up for it. In a row 28 high at y 0 the
        // centre is 13, so an 18-pixel symbol starts at 13 - 9 + 1 = 5 and leaves 5 pixels above
        // and below.
        const QRect icon(int(bar.left()) + 8, opt.rect.center().y() - iconSize.height() / 2 + 1,
                         iconSize.width(), iconSize.height());
        opt.icon.paint(p, icon, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
        p->setFont(opt.font);
        p->setPen(pal.color(QPalette::Active,
                            selected ? QPalette::HighlightedText : QPalette::WindowText));
        // QRect::right is the last pixel inside, one less than left plus width. For a row 210 wide
        // at x 0, the bar ends at 202 and an 18-pixel symbol spans 16 to 33, so the title starts
        // at 42 and is 157 wide, stopping 3 pixels short of the bar's end.
        const QRect text(icon.right() + 9, opt.rect.top(), int(bar.right()) - icon.right() - 12,
                         opt.rect.height());
        p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                    opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, text.width()));
        p->restore();
    }
};

}  // namespace

// Decomposing first splits an accented letter into its base and its marks, so dropping the marks
// leaves the base: "É" becomes "E" and a mark, then "E", then "e". The compatibility form also
// opens ligatures, so "ﬁ" matches "fi". Query and searched text must both pass through here, or
// they would not compare.
QString SettingsView::fold(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing) kept.append(c);
    return kept.toCaseFolded();
}

// Looks for the query as one substring of the title and keywords together. With the English texts
// "col" leaves only Appearance, through "color colour". The space put before the keywords keeps a
// match from running the title's last letters straight into the first keyword. The emptiness test
// comes after folding, so a query of nothing but blanks or accents also lists every pane.
std::vector<SettingsTab> SettingsView::panes(const QString& query) {
    const QString q = fold(query.trimmed());
    if (q.isEmpty()) return {kAllSettingsTabs.begin(), kAllSettingsTabs.end()};
    std::vector<SettingsTab> kept;
    for (SettingsTab t : kAllSettingsTabs) {
        QString haystack = searchTitle(t);
        for (const QString& k : keywords(t)) haystack += QLatin1Char(' ') + k;
        if (fold(haystack).contains(q)) kept.push_back(t);
    }
    return kept;
}

// The banner takes the page's full width while the form keeps its fixed width, centred below. The
// stretch at the end takes up spare height, so a short form stays at the top. Everything is a
// descendant of the page, and deleting the page deletes it all.
QWidget* SettingsView::makePage(const std::shared_ptr<AppModel>& model, SettingsTab tab,
                                QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("page.") + tabName(tab));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new StatusBanner(model, tab, page));
    auto* form = new QWidget(page);
    form->setObjectName("settingsForm");
    form->setFixedWidth(kFormWidth);
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(0, 12, 0, 16);
    formColumn->addWidget(paneView(model, tab, form));
    column->addWidget(form, 0, Qt::AlignHCenter | Qt::AlignTop);
    column->addStretch(1);
    return page;
}

// Builds the widgets first, connects them next, and fills them last, since rebuildList,
// paintSymbols and showPane use the list, the placeholder, the search field and the detail column
// without checking for null.
SettingsView::SettingsView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("settingsView");
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    outer->addWidget(splitter_);

    // Sidebar: the list (or the no-results placeholder) above the search bar.
    auto* sidebar = new QWidget(splitter_);
    sidebar->setObjectName("sidebar");
    sidebar->setMinimumWidth(kSidebarMin);
    sidebar->setMaximumWidth(kSidebarMax);
    // The column is one surface from the window's top to its foot; the first row sits clear of
    // the top edge.
    sidebar->setAutoFillBackground(true);
    sidebar->setBackgroundRole(QPalette::Base);
    auto* sideColumn = new QVBoxLayout(sidebar);
    sideColumn->setContentsMargins(0, 6, 0, 0);
    sideColumn->setSpacing(0);
    listStack_ = new QStackedWidget(sidebar);
    list_ = new QListWidget(listStack_);
    list_->setObjectName("paneList");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setIconSize(QSize(18, 18));
    list_->setSpacing(1);
    // The view does not take ownership of a delegate, so the list is made its parent and deletes
    // it.
    list_->setItemDelegate(new SidebarRow(list_));
    list_->setMouseTracking(true);
    // The title starts empty because it quotes the search; rebuildList writes it each time.
    noResults_ = new EmptyStateView("magnifyingglass", QString(),
                                    settingsText("settings.search.no-results.description"),
                                    listStack_);
    listStack_->addWidget(list_);
    listStack_->addWidget(noResults_);
    sideColumn->addWidget(listStack_, 1);

    auto* bar = new QWidget(sidebar);
    bar->setObjectName("searchBar");
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Window);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 4, 8, 8);
    barRow->setSpacing(4);
    glass_ = new QLabel(bar);
    barRow->addWidget(glass_);
    search_ = new QLineEdit(bar);
    search_->setObjectName("searchField");
    // A field like any other: the kit's box and edge show where to type.
    search_->setPlaceholderText(settingsText("settings.search"));
    barRow->addWidget(search_, 1);
    clear_ = new QToolButton(bar);
    clear_->setObjectName("clearSearch");
    clear_->setAutoRaise(true);
    // A click on the button leaves the keyboard in the search field, ready for the next search.
    clear_->setFocusPolicy(Qt::NoFocus);
    clear_->setFixedSize(24, 24);
    clear_->setAccessibleName(settingsText("settings.search.clear"));
    clear_->setToolTip(settingsText("settings.search.clear"));
    clear_->hide();
    barRow->addWidget(clear_);
    sideColumn->addWidget(bar);

    // Detail column: made afresh for every pane.
    detailColumn_ = new QWidget(splitter_);
    detailColumn_->setObjectName("detailColumn");
    auto* detailLayout = new QVBoxLayout(detailColumn_);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailColumn_->setMinimumWidth(kFormWidth + kDetailMargin);

    splitter_->addWidget(sidebar);
    splitter_->addWidget(detailColumn_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({kSidebarMin, kFormWidth + kDetailMargin});
    // A hairline between the columns, not a grip.
    splitter_->setHandleWidth(kHandleWidth);

    connect(search_, &QLineEdit::textChanged, this, &SettingsView::searchChanged);
    connect(search_, &QLineEdit::returnPressed, this, &SettingsView::acceptFirstMatch);
    // Clearing goes through the field's text, so textChanged brings back the full list and hides
    // the button just as deleting by hand would.
    connect(clear_, &QToolButton::clicked, this, [this] { setSearch(QString()); });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (rebuilding_ || row < 0) return;  // an empty selection is ignored
        // The row has to be translated through the listed panes: after a search for "col", row 0
        // is Appearance, whose enum value is 2.
        const auto shown = listed();
        if (row < static_cast<int>(shown.size())) model_->setSettingsTab(shown[row]);
    });
    // The selection and the page both follow the model here, whoever changed it. When the change
    // began with a row click, selectModelTab finds that row already current.
    connect(&model_->settingsTab, &BrantelRuntime::ObservableSignal::changed, this, [this] {
        selectModelTab();
        showPane();
    });
    rebuildList();
    paintSymbols();
    // This first page also emits pageChanged, but no outside listener can be connected during
    // construction; an owner reads page() for it.
    showPane();
}

// The symbols are rendered in colours taken from the palette, so a new palette means making them
// again. rebuildList keeps the search text and the chosen pane.
void SettingsView::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::PaletteChange) {
        paintSymbols();
        rebuildList();
    }
}

// The symbols follow the window's appearance.
void SettingsView::paintSymbols() {
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    glass_->setPixmap(
        BrantelRuntime::Glyphs::pixmap("magnifyingglass", secondary, 14, devicePixelRatioF()));
    clear_->setIcon(BrantelRuntime::Glyphs::icon("xmark.circle.fill", secondary));
}

// The width is 210 + 1 + 880 + 24 = 1115, whatever the layout would ask for; only the height
// follows the page.
QSize SettingsView::sizeHint() const {
    return {kWidth, QWidget::sizeHint().height()};
}

QString SettingsView::search() const { return search_->text(); }

void SettingsView::setSearch(const QString& text) { search_->setText(text); }

// Reads the panes back from the rows rather than searching again, so the answer matches the row
// numbers even before a changed search has refilled the list.
std::vector<SettingsTab> SettingsView::listed() const {
    std::vector<SettingsTab> out;
    for (int i = 0; i < list_->count(); ++i)
        out.push_back(static_cast<SettingsTab>(list_->item(i)->data(Qt::UserRole).toInt()));
    return out;
}

bool SettingsView::showsNoResults() const { return listStack_->currentWidget() == noResults_; }

// Runs on each edit of the field. The current pane stays while it still matches, so typing does
// not pull the user away needlessly: on Durability, "storage" matches only Destinations and moves
// there, while "log" stays. With no match the page also stays, though no row is listed for it.
void SettingsView::searchChanged(const QString& text) {
    clear_->setVisible(!text.isEmpty());
    rebuildList();
    if (text.isEmpty()) return;
    const auto matches = panes(text);
    if (matches.empty()) return;
    if (std::find(matches.begin(), matches.end(), model_->settingsTab()) != matches.end()) return;
    model_->setSettingsTab(matches.front());
}

// Goes to the first match even when the current pane matches too, unlike searchChanged. On About,
// typing "a" stays there, but Return moves to Destinations, the first pane containing it.
void SettingsView::acceptFirstMatch() {
    // An empty search matches nothing to go to: the field keeps the focus.
    if (search_->text().trimmed().isEmpty()) return;
    const auto matches = panes(search_->text());
    if (matches.empty()) return;
    model_->setSettingsTab(matches.front());
    // The field lets go of the keyboard for the pane it went to: the pane's first control takes
    // it, once the pane has put its controls in reading order (at the next turn).
    QTimer::singleShot(0, this, [this, pane = QPointer<QWidget>(area_)] {
        // By the time this runs, the page may have been replaced or the user may have moved on.
        // Focus is handed over only if the same scroll area is still shown and the search field
        // still has the keyboard.
        if (!pane || pane != area_ || window()->focusWidget() != search_) return;
        if (QWidget* first = BrantelRuntime::KeyboardPlace::firstControl(pane)) {
            BrantelRuntime::KeyboardPlace::give(first, true);
            return;
        }
        // A page without a control to focus still has to take the keyboard from the field, so the
        // window itself gets it.
        search_->clearFocus();
        window()->setFocus(Qt::OtherFocusReason);
    });
}

void SettingsView::rebuildList() {
    const auto matches = panes(search_->text());
    // Clearing and refilling can change the current row, and without the flag that would look like
    // the user picking a pane.
    rebuilding_ = true;
    list_->clear();
    const QColor ink = palette().color(QPalette::WindowText);
    // The selected row's symbol is drawn in the ink on the highlight, like its title.
    const QColor selectedInk = palette().color(QPalette::HighlightedText);
    for (SettingsTab t : matches) {
        const QString name = QString::fromLatin1(symbol(t).data(), symbol(t).size());
        QIcon icon = BrantelRuntime::Glyphs::icon(name, ink);
        // A QIcon scales pixmaps down but not up, and the list's icon size of 18 falls between 16
        // and 24. SidebarRow asks for the Selected mode on the selected row.
        for (int size : {16, 24, 32, 48})
            icon.addPixmap(BrantelRuntime::Glyphs::pixmap(name, selectedInk, size),
                           QIcon::Selected);
        auto* item = new QListWidgetItem(icon, searchTitle(t), list_);
        item->setData(Qt::UserRole, static_cast<int>(t));
        item->setSizeHint(QSize(0, 28));
    }
    rebuilding_ = false;
    // The label is found by object name and used without a null check, so the name has to stay the
    // one EmptyStateView gives it. The search is quoted as typed, untrimmed.
    noResults_->findChild<QLabel*>("emptyStateLabel")
        ->setText(settingsText("settings.search.no-results", {search_->text().toStdString()}));
    // The refill dropped the selection, so it is set again from the model. This comes after
    // rebuilding_ is lowered, because selectModelTab raises and lowers the same plain flag.
    selectModelTab();
    listStack_->setCurrentWidget(matches.empty() ? static_cast<QWidget*>(noResults_) : list_);
}

// Copies the model's pane to the list and never the other way. If the search has filtered that
// pane out, no row is selected and the page stays as it is.
void SettingsView::selectModelTab() {
    const auto shown = listed();
    const auto it = std::find(shown.begin(), shown.end(), model_->settingsTab());
    rebuilding_ = true;
    if (it == shown.end()) {
        list_->setCurrentRow(-1);
        list_->clearSelection();
    } else {
        list_->setCurrentRow(static_cast<int>(it - shown.begin()));
    }
    rebuilding_ = false;
}

void SettingsView::showPane() {
    const SettingsTab tab = model_->settingsTab();
    // Keeps the existing page, with its scroll position and half-typed input, when the pane has
    // not changed. The area_ test lets the first call through, since shownTab_ already starts as
    // destinations.
    if (area_ && shownTab_ == tab) return;
    shownTab_ = tab;
    if (area_) {
        // The change may have come from a control on this very page, whose signal is still being
        // handled, so deletion waits for the event loop. Hiding it at once keeps the old page from
        // sharing the column with the new one.
        area_->hide();
        area_->deleteLater();
    }
    area_ = new QScrollArea(detailColumn_);
    area_->setObjectName("detailScroll");
    // The pane's controls take the focus, and the area scrolls to the one that has it.
    area_->setFocusPolicy(Qt::NoFocus);
    page_ = makePage(model_, tab, area_);
    area_->setWidget(page_);
    new FitsContent(area_, kMaxDetailHeight);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    static_cast<QVBoxLayout*>(detailColumn_->layout())->addWidget(area_, 0, Qt::AlignTop);
    // Emitted last, so a listener already finds the new page through page(), detail() and
    // shownTab().
    emit pageChanged(tab);
}

}  // namespace Brantel
