/*
 * Builds the connect panel from the manager's ledger and accounts, and puts a sheet in its place
 * while one is open. Manager changes and finished operations lead to reload(), which remakes the
 * ledger and account rows from the current state; the provider rows are remade apart from them, by
 * rebuildProviders(), when one opens or closes. Sheet requests and dismissals go through apply(),
 * which runs the transition and lets showModal() swap the layers. A long operation marks its key
 * in operations_, reloads so the row shows as busy, waits in a coroutine, then clears the mark and
 * reloads again if the panel still exists.
 */
#include "app/connect-ui/connect_panel_view.hpp"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "app/connect-ui/branch_steps_sheet.hpp"
#include "app/connect-ui/connect_probes.hpp"
#include "app/connect-ui/connect_ui_strings.hpp"
#include "app/connect-ui/connect_widgets.hpp"
#include "app/connect-ui/guided_keys_sheet.hpp"
#include "app/connect-ui/provider_row.hpp"
#include "app/connect/connect_copy.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/tab_order.hpp"
#include "app/runtime/task.hpp"

namespace BrantelConnect {

namespace {

using BrantelRuntime::TextStyle;
using ConnectKit::Provider;

// The ledger's box: the rail at half strength over the surface.
constexpr Ground kLedgerGround{SurfacesToken::rail, 0.5};
using LedgerLine = ConnectKit::ConnectState::LedgerLine;
namespace M = ConnectPanelMachine;


}  // namespace

std::vector<Provider> ConnectPanelView::entries() {
    const auto& all = Provider::allCases();
    return {all.begin(), all.end()};
}

QString ConnectPanelView::relativeTo(ConnectKit::Instant when, ConnectKit::Instant now) {
    // Negative for a moment in the past; the sign survives the division below, and the formatter
    // turns it into past wording.
    const double seconds = static_cast<double>((when - now).count());
    struct Unit {
        double size;
        URelativeDateTimeUnit unit;
    };
    // The largest unit the distance reaches, as the platform's short relative formatter does.
    const Unit units[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR},  {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                          {7.0 * 86400, UDAT_REL_UNIT_WEEK},    {86400, UDAT_REL_UNIT_DAY},
                          {3600, UDAT_REL_UNIT_HOUR},           {60, UDAT_REL_UNIT_MINUTE},
                          {1, UDAT_REL_UNIT_SECOND}};
    // A distance of zero reaches no unit in the table, so it is told in seconds.
    Unit chosen = units[6];
    for (const Unit& u : units) {
        // Sizes run from large to small, so the first match is the largest: 5400 seconds falls
        // short of a day and reaches an hour.
        if (std::fabs(seconds) >= u.size) {
            chosen = u;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    icu::UnicodeString out;
    if (U_SUCCESS(status)) {
        // Cut toward zero, not rounded: 5400 seconds is 1.5 hours and reads as 1, and 47 hours
        // read as 1 day.
        formatter.formatNumeric(std::trunc(seconds / chosen.size), chosen.unit, out, status);
    }
    // Covers a failure in making the formatter as well as in formatting; the caller gets an empty
    // string.
    if (U_FAILURE(status)) return {};
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

QString ConnectPanelView::statusLine(const Account& account, ConnectKit::Instant now) {
    // Needing a new sign-in outranks the expiry time, so such an account never shows a renewal
    // time, even if it still has one.
    if (account.needsReauth) return uiText("panel.status.reauth");
    if (!account.accessTokenExpiresAt) return uiText("panel.status.keysverified");
    return uiFormat("panel.status.renews",
               {relativeTo(*account.accessTokenExpiresAt, now).toStdString()});
}

QString ConnectPanelView::doneTitle(const std::vector<LedgerLine>& lines) {
    // A single line that isn't a finished rotation is enough to change the button's title.
    for (const auto& line : lines) {
        if (line.kind != LedgerLine::Kind::rotated) return uiText("panel.done.cleanedup");
    }
    return uiText("panel.done");
}

ConnectPanelView::ConnectPanelView(Services services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)) {
    // From here to the sign-in sheet, each service the host left empty gets a default made from
    // the ones it did give. This has to come before the first reload(), which calls now() when
    // there are accounts.
    if (!s_.now) {
        s_.now = [] {
            return std::chrono::time_point_cast<std::chrono::seconds>(
                std::chrono::system_clock::now());
        };
    }
    // The callback keeps a plain pointer, so the engine must outlive the panel. With neither a
    // callback nor an engine, rebuildProviders() treats each provider as not registered.
    if (!s_.oneClickRegistered && s_.engine != nullptr) {
        ConnectKit::OAuthEngine* engine = s_.engine;
        s_.oneClickRegistered = [engine](Provider p) {
            return engine->config().clientID(p).has_value();
        };
    }
    // The defaults hold the plain manager pointer, and the run functions copy them into pool tasks
    // that can outlast the panel. The manager must therefore outlive those tasks, not just this
    // widget.
    if (ConnectKit::ConnectionManager* manager = s_.manager) {
        // The kit's own teardown unless the host hands the panel another road.
        if (!s_.disconnect) s_.disconnect = [manager](const Account& a) { return manager->disconnect(a); };
        if (!s_.forget) s_.forget = [manager](const Account& a) { return manager->forget(a); };
        if (!s_.retryPasswordRotation) {
            s_.retryPasswordRotation = [manager] { return manager->retryPasswordRotation(); };
        }
    }
    // Comes after the default for oneClickRegistered, so the context carries the check backed by
    // the engine. The context is copied into the callback, and later changes to s_ don't reach it.
    if (!s_.signInSheet && s_.manager != nullptr && s_.http != nullptr) {
        ConnectWizardModel::Context context;
        context.manager = s_.manager;
        context.engine = s_.engine;
        context.consent = s_.consent;
        context.http = s_.http;
        context.hosts = s_.hosts;
        context.hasClientID = s_.oneClickRegistered;
        context.pasteboard = s_.pasteboard;
        s_.signInSheet = [context](Provider p, std::function<void()> close) -> QWidget* {
            // Made without a parent; showModal() hands it to the sheet layer, which then owns it.
            return new BranchStepsSheet(p, context, std::move(close));
        };
    }
    setObjectName(QStringLiteral("connect-panel-view"));
    // The panel's scroll area is added first and the sheet layer second. showModal() goes back to
    // the panel by index 0, so that order must stay.
    layers_ = new QStackedLayout(this);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The panel's controls take the focus, and the area scrolls to the one that has it.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The surface beneath (the popover's) shows through.
    scroll->viewport()->setAutoFillBackground(false);
    panel_ = new QWidget(scroll);
    panel_->setObjectName(QStringLiteral("connect-panel"));
    connectArea(panel_, QStringLiteral("connect-panel"), 12);
    // holdHeight() and sizeHint() work with the same 340, so the three have to change together.
    panel_->setFixedWidth(340);
    auto* stack = new QVBoxLayout(panel_);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(16);

    auto* header = new QWidget(panel_);
    connectProbe(header, QStringLiteral("header"), QStringLiteral("connect-panel"),
                 QStringLiteral("lead"));
    auto* headerStack = new QVBoxLayout(header);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(4);
    auto* headline = styledLabel(qs(ConnectKit::ConnectCopy::headline()), TextStyle::title3, true, header);
    QFont hf = headline->font();
    hf.setWeight(QFont::DemiBold);
    headline->setFont(hf);
    headerStack->addWidget(headline);
    auto* clause = styledLabel(qs(ConnectKit::ConnectCopy::bucketClause()), TextStyle::caption, true, header);
    secondary(clause);
    headerStack->addWidget(clause);
    stack->addWidget(header);

    auto* ledger = new RoundedBox(8, panel_);
    ledger->setObjectName(QStringLiteral("ledger"));
    ledger->setFill(kLedgerGround.fill, kLedgerGround.opacity);
    ledgerBox_ = ledger;
    ledgerLayout_ = new QVBoxLayout(ledgerBox_);
    ledgerLayout_->setContentsMargins(12, 12, 12, 12);
    ledgerLayout_->setSpacing(4);
    stack->addWidget(ledgerBox_);

    // This layout and the providers' one below stay for the panel's whole life, like the ledger's.
    // The rebuild functions only empty and refill them, so the order of the sections is settled
    // here.
    accountsLayout_ = new QVBoxLayout;
    accountsLayout_->setSpacing(8);
    stack->addLayout(accountsLayout_);

    stack->addWidget(new Divider(panel_));

    providersLayout_ = new QVBoxLayout;
    providersLayout_->setSpacing(12);
    stack->addLayout(providersLayout_);
    // Takes up spare height, so the sections stay together at the top when the view is taller than
    // they need.
    stack->addStretch(1);
    scroll->setWidget(panel_);
    panel_->setAutoFillBackground(false);  // setWidget turned it on
    layers_->addWidget(scroll);

    // A lasting holder for whichever sheet is up: showModal() changes the sheet inside it, not the
    // layer.
    sheetHost_ = new QWidget(this);
    sheetHost_->setObjectName(QStringLiteral("sheet-layer"));
    auto* hostLayout = new QVBoxLayout(sheetHost_);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    layers_->addWidget(sheetHost_);

    // One source of changes is used, not both: with a signal from the host, the manager's observer
    // is left alone.
    if (s_.managerChanged != nullptr) {
        connect(s_.managerChanged, &BrantelRuntime::ObservableSignal::changed, this,
                &ConnectPanelView::reload);
    } else if (s_.manager != nullptr) {
        // The observer stays with the manager and can outlast the panel. It holds a guarded
        // pointer, which is tested only after the hop to the GUI thread, where the panel lives.
        QPointer<ConnectPanelView> self(this);
        s_.manager->setObserver([self](ConnectKit::ConnectionManager::Change) {
            BrantelRuntime::postToGui([self] {
                if (self) self->reload();
            });
        });
    }
    // The constructor has made only empty containers so far; these two calls fill them for the
    // first time, without animation.
    reload();
    rebuildProviders(false);
}

QSize ConnectPanelView::sizeHint() const {
    const QWidget* shown = sheet_ ? static_cast<const QWidget*>(sheet_.data()) : panel_;
    // A sheet takes its own width (the access-key sheet's 400, the sign-in steps' 360).
    const int width = sheet_ ? std::max(340, sheet_->minimumWidth()) : 340;
    // Content 500 high asks for 502, and content 1100 high asks for 900 and gets less than it
    // needs.
    return {width, std::min(900, shown->sizeHint().height() + 2)};
}

void ConnectPanelView::reload() {
    // The ledger's and the accounts' controls are made again: the keyboard on one of them stays
    // with the control of the same name (waiting while it works), or goes to the panel's first.
    BrantelRuntime::KeyboardPlace::hold(panel_);
    rebuildLedger();
    rebuildAccounts();
    BrantelRuntime::KeyboardPlace::land(panel_);
    // Comes after both rebuilds, since the height is worked out from the rows now in the stack.
    holdHeight();
    // The ledger's and the accounts' controls, made afresh, stand above the providers' rows.
    BrantelRuntime::orderTabByReadingLater(panel_);
}

void ConnectPanelView::holdHeight() {
    // Taller than the space it gets (a short screen), the panel scrolls rather than squeezes:
    // its wrapped lines need their height at the panel's fixed width.
    QLayout* stack = panel_->layout();
    // Drops the sizes the layout remembers, so that the height comes from the present rows and not
    // the ones just removed.
    stack->invalidate();
    // Wrapped labels make the height depend on the width, so it is asked for at 340; a stack
    // without any such item has one height, its plain size hint.
    panel_->setMinimumHeight(stack->hasHeightForWidth() ? stack->totalHeightForWidth(340)
                                                        : stack->totalSizeHint().height());
}

void ConnectPanelView::rebuildLedger() {
    clearLayout(ledgerLayout_);
    // Kept in a local for the whole function, because the lines read below belong to it. Without a
    // manager the ledger is empty and the box is hidden.
    const auto ledger = s_.manager != nullptr ? s_.manager->ledger()
                                              : ConnectKit::ConnectState::LedgerState{};
    const auto& lines = ledger.parkedLines();
    ledgerBox_->setVisible(!lines.empty());
    if (lines.empty()) return;
    auto addLine = [&](const LedgerLine& line) {
        const bool rotated = line.kind == LedgerLine::Kind::rotated;
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* mark = new SymbolView(rotated ? QStringLiteral("checkmark.circle.fill")
                                            : QStringLiteral("exclamationmark.triangle.fill"),
                                    12, rotated ? SurfacesToken::success : SurfacesToken::failure,
                                    ledgerBox_);
        row->addWidget(mark, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        auto* text = styledLabel(qs(line.displayText()), TextStyle::caption, true, ledgerBox_);
        text->setObjectName(rotated ? QStringLiteral("ledger-rotated") : QStringLiteral("ledger-line"));
        if (rotated) secondary(text, kLedgerGround);
        column->addWidget(text);
        // A failed rotation is the one kind of line that can be tried again from here; the others
        // show their text alone.
        if (line.kind == LedgerLine::Kind::rotationFailed) {
            // There is one retry key for the whole ledger, so with several failed rotations all
            // their buttons go busy together.
            const bool rotating = M::isRotating(operations_);
            auto* retryRow = new QHBoxLayout;
            retryRow->setSpacing(4);
            if (rotating) retryRow->addWidget(new Spinner(10, ledgerBox_));
            auto* retry = roleButton(Role::primary,
                                     rotating ? uiText("panel.retry.working")
                                              : qs(ConnectKit::ConnectCopy::retryRotationButton()),
                                     TextStyle::caption, ledgerBox_);
            retry->setObjectName(QStringLiteral("retry-rotation"));
            // This is what keeps a second click from starting another retry: runRetry() starts one
            // whenever it is called.
            retry->setEnabled(!rotating);
            QFont rf = retry->font();
            rf.setWeight(QFont::DemiBold);
            retry->setFont(rf);
            retry->setMinimumHeight(24);
            retryRow->addWidget(retry);
            retryRow->addStretch(1);
            connect(retry, &QPushButton::clicked, this, [this] { runRetry(); });
            column->addLayout(retryRow);
        }
        row->addLayout(column, 1);
        ledgerLayout_->addLayout(row);
    };
    // Two passes put the unfinished lines above the rotated ones and keep the ledger's order
    // within each group: rotated A, failed B, rotated C are shown as B, A, C.
    for (const auto& line : lines) {
        if (line.kind != LedgerLine::Kind::rotated) addLine(line);
    }
    for (const auto& line : lines) {
        if (line.kind == LedgerLine::Kind::rotated) addLine(line);
    }
    auto* done = quietButton(doneTitle(lines), TextStyle::caption, ledgerBox_, kLedgerGround);
    done->setObjectName(QStringLiteral("ledger-done"));
    QFont df = done->font();
    df.setWeight(QFont::Medium);
    done->setFont(df);
    done->setMinimumHeight(24);
    done->setPadding({12, 4, 12, 4});
    connect(done, &QPushButton::clicked, this, [this] {
        // The result is dropped because reload() reads the ledger again: the box goes away if it
        // is now empty, and lines still there are shown again.
        if (s_.manager != nullptr) (void)s_.manager->clearLedger();
        reload();
    });
    ledgerLayout_->addWidget(done, 0, Qt::AlignLeft);
}

void ConnectPanelView::rebuildAccounts() {
    clearLayout(accountsLayout_);
    // The conditional gives a vector by value, so the loop below walks its own copy and not the
    // manager's list.
    const auto accounts = s_.manager != nullptr ? s_.manager->state().accounts
                                                : std::vector<Account>{};
    if (accounts.empty()) {
        auto* trust = styledLabel(qs(ConnectKit::ConnectCopy::trustLine()), TextStyle::caption, true, panel_);
        trust->setObjectName(QStringLiteral("empty-state"));
        connectProbe(trust, QStringLiteral("empty-state"), QStringLiteral("connect-panel"),
                     QStringLiteral("lead"));
        secondary(trust);
        accountsLayout_->addWidget(trust);
        return;
    }
    // Read once, so the renewal times in all rows are measured from the same moment.
    const auto now = s_.now();
    for (const Account& account : accounts) {
        auto* row = new RoundedBox(10, panel_);
        row->setObjectName(QStringLiteral("account-") + qs(account.keychainAccount));
        row->setFill(SurfacesToken::quietFill);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 8, 12, 8);
        line->setSpacing(8);
        line->addWidget(new Dot(account.needsReauth ? SurfacesToken::failure : SurfacesToken::success, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        // Empty for a stored name that matches no known provider; the raw name then serves as the
        // title, and the account keeps its row and menu.
        const auto provider = Provider::fromRaw(account.provider);
        auto* title = styledLabel(provider ? qs(provider->title()) : qs(account.provider),
                                  TextStyle::callout, false, row);
        title->setObjectName(QStringLiteral("account-title"));
        QFont tf = title->font();
        tf.setWeight(QFont::Medium);
        title->setFont(tf);
        texts->addWidget(title);
        auto* status = styledLabel(statusLine(account, now), TextStyle::caption, false, row);
        status->setObjectName(QStringLiteral("account-status"));
        if (account.needsReauth) {
            tint(status, SurfacesToken::failure);
        } else {
            secondary(status);
        }
        texts->addWidget(status);
        line->addLayout(texts, 1);
        // The spinner takes the menu's place, so while one operation runs on an account neither
        // disconnect nor forget can be chosen for it.
        if (M::isBusy(operations_, M::RowKey::account(account.keychainAccount))) {
            auto* spin = new Spinner(16, row);
            spin->setObjectName(QStringLiteral("account-busy"));
            line->addWidget(spin);
        } else {
            auto* menuButton = new GlyphToolButton(QStringLiteral("ellipsis"), row);
            menuButton->setObjectName(QStringLiteral("account-menu"));
            menuButton->setPopupMode(QToolButton::InstantPopup);
            menuButton->setFixedSize(24, 36);
            // QToolButton doesn't take ownership in setMenu(); the button as parent is what
            // deletes the menu along with the row.
            auto* menu = new QMenu(menuButton);
            auto* disconnectAction = menu->addAction(uiText("panel.disconnect"));
            disconnectAction->setObjectName(QStringLiteral("disconnect"));
            auto* forgetAction = menu->addAction(uiText("panel.forget.keepkey"));
            forgetAction->setObjectName(QStringLiteral("forget"));
            // The account is captured by value, since the loop's own list ends with this function
            // and the menu is used long after.
            connect(disconnectAction, &QAction::triggered, this,
                    [this, account] { runDisconnect(account); });
            connect(forgetAction, &QAction::triggered, this, [this, account] { runForget(account); });
            menuButton->setMenu(menu);
            line->addWidget(menuButton);
        }
        accountsLayout_->addWidget(row);
    }
}

void ConnectPanelView::rebuildProviders(bool animate) {
    // A row's header that has the focus (Tab reached it: a click gives none) hands it on to its
    // row made afresh, so Space on it opens the row and the keyboard stays where it was.
    std::optional<Provider> focused;
    // Must be read before clearLayout() takes the old rows away. It is the window's own focus
    // widget, so it is found even while the window isn't active.
    QWidget* focus = window()->focusWidget();
    for (QWidget* w = focus; w != nullptr; w = w->parentWidget())
        if (auto* row = qobject_cast<ProviderRow*>(w)) {
            // Only focus on the header itself is carried over; focus on another control inside the
            // row leaves `focused` empty.
            if (row->header() == focus) focused = row->provider();
            break;
        }
    if (focused) BrantelRuntime::KeyboardPlace::hold(this);
    QWidget* header = nullptr;
    clearLayout(providersLayout_);
    // Tells whether this rebuild started an animation; it turns true below only for a row that
    // opens with animation on.
    lastAnimated_ = false;
    for (Provider p : entries()) {
        // The callback is asked about OAuth providers only; without a callback the row counts as
        // not registered.
        const bool registered = s_.oneClickRegistered && p.isOAuth() && s_.oneClickRegistered(p);
        auto* row = new ProviderRow(
            p, registered, expanded_ == p, [this, p] { toggleExpanded(p); },
            [this, p] { apply(M::ModalEvent::openSheet(p)); },
            [this, p] { apply(M::ModalEvent::openKeySheet(p)); }, panel_);
        providersLayout_->addWidget(row);
        // Only the open row grows. A row that closes is simply remade in its closed form, with no
        // animation.
        if (animate && expanded_ == p) {
            lastAnimated_ = true;
            auto* grow = new QPropertyAnimation(row, "maximumHeight", row);
            QEasingCurve curve(QEasingCurve::BezierSpline);
            curve.addCubicBezierSegment(QPointF(0.2, 0), QPointF(0, 1), QPointF(1, 1));
            grow->setEasingCurve(curve);
            grow->setDuration(180);
            grow->setStartValue(40);
            grow->setEndValue(row->sizeHint().height());
            // Lifts the cap the animation leaves behind; otherwise the row could never grow past
            // the height measured when it opened.
            connect(grow, &QPropertyAnimation::finished, row,
                    [row] { row->setMaximumHeight(QWIDGETSIZE_MAX); });
            // The animation is the row's child, so a rebuild that deletes the row halfway takes it
            // along; if it runs to its end, it deletes itself.
            grow->start(QAbstractAnimation::DeleteWhenStopped);
        }
        if (focused == p) header = row->header();
    }
    BrantelRuntime::KeyboardPlace::land(this, header);
    holdHeight();
    BrantelRuntime::orderTabByReadingLater(panel_);
}

void ConnectPanelView::toggleExpanded(Provider provider) {
    // One optional holds the open row, so at most one is open: a tap on the open row clears it,
    // and a tap on another moves it there.
    expanded_ = expanded_ == provider ? std::nullopt : std::optional<Provider>(provider);
    // The reduce-motion setting is read at the moment of the tap.
    const bool animate = s_.desktop == nullptr || s_.desktop->animationsEnabled();
    rebuildProviders(animate);
}

void ConnectPanelView::apply(const M::ModalEvent& event) {
    const M::Modal next = M::transition(modal_, event);
    // Asking for the sheet already up leaves it as it is. `sheet_` is tested too because a request
    // can end without a widget, for want of a service: modal_ then already equals next, and a new
    // request must still get its try.
    if (next == modal_ && sheet_) return;
    modal_ = next;
    showModal();
}

void ConnectPanelView::showModal() {
    // A sheet stands in place of the panel: it opens on its first field, and as it goes the
    // keyboard goes back to the control that opened it (or the panel's first control).
    if (!sheet_) {
        // Noted only when leaving the panel. Going from one sheet straight to another keeps the
        // first opener, the control to return to at the end.
        opener_ = BrantelRuntime::KeyboardPlace::openerIn(panel_);
    }
    BrantelRuntime::KeyboardPlace::hold(this);
    if (sheet_) {
        // The dismiss callback can be running inside this very sheet, so it is hidden now and
        // deleted from the event loop. The pointer is cleared by hand because it would stay set
        // until that deletion.
        sheet_->hide();
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
    QPointer<ConnectPanelView> self(this);
    switch (modal_.kind) {
        case M::Modal::Kind::none: break;
        case M::Modal::Kind::keySheet:
            // The sheet takes these three by reference, so all must be there; if one is missing,
            // sheet_ stays null and the panel is shown.
            if (s_.manager != nullptr && s_.http != nullptr && s_.pasteboard != nullptr) {
                sheet_ = new GuidedKeysSheet(modal_.provider, *s_.manager, *s_.http, *s_.pasteboard,
                                             s_.workspace, [self] {
                                                 if (self) self->apply(M::ModalEvent::keySheetDismissed());
                                             },
                                             sheetHost_);
            }
            break;
        case M::Modal::Kind::sheet:
            if (s_.signInSheet) {
                sheet_ = s_.signInSheet(modal_.provider, [self] {
                    if (self) self->apply(M::ModalEvent::sheetDismissed());
                });
                // A callback may return null, which leaves the panel up. Otherwise the sheet layer
                // becomes the owner here, whatever parent the sheet had.
                if (sheet_) sheet_->setParent(sheetHost_);
            }
            break;
    }
    if (sheet_) {
        sheetHost_->layout()->addWidget(sheet_);
        // Needed because setParent() hides a widget, even one that was visible before.
        sheet_->show();
        layers_->setCurrentWidget(sheetHost_);
        if (BrantelRuntime::KeyboardPlace::holds(this))
            BrantelRuntime::KeyboardPlace::land(this, sheet_);
        else
            BrantelRuntime::KeyboardPlace::give(BrantelRuntime::KeyboardPlace::firstControl(sheet_),
                                                false);
    } else {
        // Reached after a dismissal and also when no sheet could be made, so a failed request
        // falls back to the panel.
        layers_->setCurrentIndex(0);
        BrantelRuntime::KeyboardPlace::landBack(this, opener_);
    }
    // A sheet is wider than the panel: the host fits the new width.
    updateGeometry();
}

void ConnectPanelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come each time the panel reappears; a sheet already chosen is kept and the
    // initial settings are passed over.
    if (modal_.kind != M::Modal::Kind::none) return;
    // An initial sheet goes before an initial open row: with both set, the row is not opened in
    // this call.
    if (initialSheet == SnapshotSheet::guidedKeys) {
        apply(M::ModalEvent::openKeySheet(Provider::r2));
    } else if (initialSheet == SnapshotSheet::branchSteps) {
        apply(M::ModalEvent::openSheet(Provider::r2));
    } else if (initialExpandedRow && expanded_ != initialExpandedRow) {
        // Set directly instead of through toggleExpanded(), which could animate the opening; the
        // test above spares a rebuild when the row is already open.
        expanded_ = initialExpandedRow;
        rebuildProviders(false);
    }
}

void ConnectPanelView::runDisconnect(const Account& account) {
    const auto key = M::RowKey::account(account.keychainAccount);
    // Marked before reload(), so the remade row already shows the spinner in place of its menu.
    operations_ = M::begin(operations_, key, M::RowOperation::verifying);
    reload();
    QPointer<ConnectPanelView> self(this);
    // A removal supplied by the host replaces s_.disconnect entirely; it is awaited as a task of
    // its own, not run through onPool().
    if (s_.removeAccount) {
        auto road = s_.removeAccount;
        // The lambda captures nothing and takes all it needs as parameters. Those are copied into
        // the coroutine's frame, while captures would vanish with the temporary lambda once the
        // coroutine is suspended.
        BrantelRuntime::spawn([](QPointer<ConnectPanelView> self, decltype(road) road, Account account,
                                 M::RowKey key) -> BrantelRuntime::Task<void> {
            auto remove = road(std::move(account));
            co_await std::move(remove);
            // The panel can be destroyed during the wait; the pointer is then null and no member
            // may be touched.
            if (!self) co_return;
            // Works on the map as it is now, not as it was before the wait, so marks set meanwhile
            // for other rows are kept.
            self->operations_ = M::end(self->operations_, key);
            self->reload();
        }(self, road, account, key));
        return;
    }
    auto action = s_.disconnect;
    BrantelRuntime::spawn([](QPointer<ConnectPanelView> self, decltype(action) action, Account account,
                             M::RowKey key) -> BrantelRuntime::Task<void> {
        // The pool task gets copies of the callback and the account and no widget, since widgets
        // belong to the GUI thread. An empty callback yields an empty list, and the mark is still
        // cleared.
        auto call = BrantelRuntime::onPool([action, account] {
            return action ? action(account) : std::vector<std::string>{};
        });
        (void)co_await call;
        if (!self) co_return;
        self->operations_ = M::end(self->operations_, key);
        self->reload();
    }(self, action, account, key));
}

void ConnectPanelView::runForget(const Account& account) {
    const auto key = M::RowKey::account(account.keychainAccount);
    // The same key and operation as for a disconnect: the row looks the same for both, as isBusy()
    // doesn't ask which operation is running.
    operations_ = M::begin(operations_, key, M::RowOperation::verifying);
    reload();
    auto action = s_.forget;
    auto* manager = s_.manager;
    QPointer<ConnectPanelView> self(this);
    BrantelRuntime::spawn([](QPointer<ConnectPanelView> self, decltype(action) action,
                             ConnectKit::ConnectionManager* manager, Account account,
                             M::RowKey key) -> BrantelRuntime::Task<void> {
        auto call = BrantelRuntime::onPool([action, manager, account] {
            const auto line = action ? action(account) : std::nullopt;
            // A line handed back by the forget is saved within the same pool task, so it is
            // handled before the reload below reads the ledger, and even if the panel has closed
            // by then.
            if (line && manager != nullptr) (void)manager->persistLedger({*line});
            return 0;
        });
        (void)co_await call;
        if (!self) co_return;
        self->operations_ = M::end(self->operations_, key);
        self->reload();
    }(self, action, manager, account, key));
}

void ConnectPanelView::runRetry() {
    // The key belongs to the ledger and to no account, so the account menus stay usable while the
    // retry runs.
    operations_ = M::begin(operations_, M::RowKey::ledgerRetry(), M::RowOperation::rotating);
    reload();
    auto action = s_.retryPasswordRotation;
    QPointer<ConnectPanelView> self(this);
    BrantelRuntime::spawn([](QPointer<ConnectPanelView> self,
                             decltype(action) action) -> BrantelRuntime::Task<void> {
        // Without a callback the task gives an empty list at once, and the button becomes usable
        // again after the reload.
        auto call = BrantelRuntime::onPool(
            [action] { return action ? action() : std::vector<std::string>{}; });
        (void)co_await call;
        if (!self) co_return;
        // Must come before the reload, which would otherwise draw the retry button as still
        // working.
        self->operations_ = M::end(self->operations_, M::RowKey::ledgerRetry());
        self->reload();
    }(self, action));
}

}  // namespace BrantelConnect
