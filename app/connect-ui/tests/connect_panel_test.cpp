// The connect panel, its provider rows and the access-key sheet, driven with QTest.
#include "app/connect-ui/connect_panel_view.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/connect-ui/guided_keys_sheet.hpp"
#include "app/connect-ui/provider_row.hpp"
#include "app/connect/connect_copy.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "platform/desktop/workspace.hpp"

namespace BrantelConnect {
namespace {

using ConnectKit::Provider;
using Account = ConnectKit::ConnectState::Account;
namespace M = ConnectPanelMachine;

// Builds the stored account that a row is drawn from. The bucket is fixed at "tm", so tests vary
// the provider, the keychain name (by which rows are looked up later), the reconnect flag and the
// expiry. Leaving the last two out gives an account that needs no sign-in and has no expiry, as
// for the plain access-key accounts.
Account account(std::string provider, std::string keychain, bool reauth = false,
                std::optional<ConnectKit::Instant> expires = std::nullopt) {
    Account a;
    a.provider = std::move(provider);
    a.keychainAccount = std::move(keychain);
    a.bucket = "tm";
    a.needsReauth = reauth;
    a.accessTokenExpiresAt = expires;
    return a;
}

// A fixed clock, handed to the panel through the now hook in make(). Expiry times are written as
// offsets from it, so the status text does not depend on the day the test runs.
const ConnectKit::Instant kNow{std::chrono::seconds(1'900'000'000)};

// The panel gets raw pointers to the manager and the fakes held here, and its hooks capture this
// fixture. That holds because the views are locals of the test bodies, or children of a local
// window, and so are destroyed before these members. A view kept beyond its test body would be
// left with dangling pointers.
class ConnectPanelTest : public ::testing::Test {
  protected:
    // Makes a manager from the given accounts and ledger lines, wires a panel to it and the fakes,
    // and shows the panel. It replaces the fixture's manager, and the old one is destroyed at that
    // point, so a test that calls it twice must let the first view go out of scope beforehand.
    std::unique_ptr<ConnectPanelView> make(std::vector<Account> accounts = {},
                                           std::vector<std::string> ledger = {}) {
        manager = std::make_unique<ConnectKit::ConnectionManager>(
            ConnectKit::ConnectState{std::move(accounts), std::move(ledger)},
            ConnectKit::ConnectionManager::Options{});
        ConnectPanelView::Services s;
        s.manager = manager.get();
        s.http = &http;
        s.desktop = &desktop;
        s.pasteboard = &pasteboard;
        s.workspace = &workspace;
        // Answers for R2 alone, and reads the flag when it is asked rather than when the panel is
        // made. Other providers get false whatever the flag says, which is why DigitalOcean and S3
        // rows offer access keys.
        s.oneClickRegistered = [this](Provider p) { return p == Provider::r2 && r2Registered; };
        // Stays busy until the test sets release, so that the state during the work can be looked
        // at. The test sets release from its own thread after triggering the action, so the panel
        // has to run this hook on another thread; run on the test's thread it would never return.
        s.disconnect = [this](const Account&) {
            while (!release.load()) QThread::msleep(5);
            return std::vector<std::string>{};
        };
        // Answers at once, unlike the two hooks that wait for release. The sentence comes from
        // forgetLine as it is when the hook runs, and nullopt means there is nothing left for the
        // person to do. Tests read forgotten after operations() has emptied.
        s.forget = [this](const Account& a) {
            forgotten.push_back(a.keychainAccount);
            return forgetLine;
        };
        // Held by the same release flag as disconnect, so the "Trying…" state lasts long enough to
        // be checked. The empty list it returns carries no further lines.
        s.retryPasswordRotation = [this] {
            while (!release.load()) QThread::msleep(5);
            return std::vector<std::string>{};
        };
        s.now = [] { return kNow; };
        auto view = std::make_unique<ConnectPanelView>(std::move(s));
        // Shown before it is returned because many checks use isVisible(), which is false for a
        // child as long as its window is hidden.
        view->show();
        return view;
    }
    // The panel `made` put in `window`, 340 wide, which fills its background: the panel made
    // without a parent, as the popover's host makes it, and held by the window from here.
    static ConnectPanelView* inWindow(QWidget& window, std::unique_ptr<ConnectPanelView> made) {
        // make() has already shown the panel as a window of its own. It is hidden first so that it
        // does not stay on screen as a separate window while it is moved.
        made->hide();
        // From here until addWidget() nothing owns the panel. The layout is already installed on
        // the window, so adding the panel makes it the window's child, and the returned pointer is
        // good for as long as the window lives.
        ConnectPanelView* view = made.release();
        window.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(view);
        window.resize(340, 900);
        window.show();
        // Showing the window does not show a child that was hidden explicitly, as this one was
        // above, so the panel needs its own call.
        view->show();
        return view;
    }
    // Finds a row by object name, the prefix followed by the provider's raw value. Returns null if
    // the panel has no such row, which the test of the empty panel relies on.
    static ProviderRow* row(QWidget& view, Provider p) {
        return view.findChild<ProviderRow*>(QStringLiteral("provider-row-") +
                                            QString::fromUtf8(p.rawValue().data()));
    }
    // Opens or closes a row as a person would, by clicking its header, then runs the pending
    // events so the rows are up to date for the next check. The row must exist: the result of
    // row() is used without a null check.
    static void tap(QWidget& view, Provider p) {
        QTest::mouseClick(row(view, p)->header(), Qt::LeftButton);
        QCoreApplication::processEvents();
    }

    std::unique_ptr<ConnectKit::ConnectionManager> manager;
    ConnectKit::Http http;
    brantel_platform::FakeDesktopSettings desktop;
    brantel_platform::FakePasteboard pasteboard;
    brantel_platform::FakeWorkspace workspace;
    // Set this before make() to get a panel without one-click sign-in for R2.
    bool r2Registered = true;
    // Atomic because the test writes it while a hook polls it from another thread. GoogleTest
    // makes a new fixture for each test, so it starts false there; once set it stays true, and
    // later actions in the same test no longer block.
    std::atomic<bool> release{false};
    // What the forget action answers, and whom it was asked to forget.
    std::optional<std::string> forgetLine;
    // Holds keychain names in the order of the calls, so comparing the whole list also catches a
    // second call or a call for the wrong account.
    std::vector<std::string> forgotten;
};

TEST_F(ConnectPanelTest, EmptyPanelListsTheSevenProviders) {
    auto view = make();
    const auto list = ConnectPanelView::entries();
    // Fatal on a mismatch, since the loop below indexes the seven titles by the position in this
    // list.
    ASSERT_EQ(list.size(), 7u);
    const char* titles[] = {"Cloudflare R2", "DigitalOcean Spaces", "Backblaze B2", "Wasabi",
                            "Amazon S3", "MinIO", "Other S3-compatible"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].title(), titles[i]);
        // The list of entries and the widgets are separate things: this checks that an entry also
        // has a row in the panel.
        ASSERT_NE(row(*view, list[i]), nullptr);
    }
    EXPECT_EQ(ProviderRow::scanLine(Provider::wasabi), QString::fromUtf8("Wasabi \u2014 object storage"));
    EXPECT_EQ(ProviderRow::scanLine(Provider::minio),
              QString::fromUtf8("MinIO \u2014 self-hosted storage"));
    EXPECT_TRUE(ProviderRow::scanLine(Provider::other).endsWith(QString::fromUtf8("\u2014 any provider")));
    auto* empty = view->findChild<QLabel*>(QStringLiteral("empty-state"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text().toStdString(), ConnectKit::ConnectCopy::trustLine());
    EXPECT_EQ(empty->property("connectProbe").toString(), "empty-state");
    // The ledger widget is there even with no lines and is merely hidden, so it can be looked up
    // and asked for its visibility. The empty state differs: it is absent once there are accounts,
    // as AccountRows checks.
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("ledger"))->isVisible());
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("connect-panel"))->property("connectArea"),
              "connect-panel");
}

// An account and a ledger line make the content taller, and 260 pixels leaves too little room for
// it. The content must then keep its full height inside the scrolling view instead of being
// pressed into the window.
TEST_F(ConnectPanelTest, ShortOfHeightThePanelScrollsRatherThanSqueezes) {
    auto view = make({account("minio", "tm-a")}, {"Delete the key by hand."});
    view->show();
    view->resize(340, 260);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    QCoreApplication::processEvents();
    auto* panel = view->findChild<QWidget*>(QStringLiteral("connect-panel"));
    // The height needed depends on the width because text wraps, so the panel is measured against
    // what it asks for at the 340 pixels it was given.
    EXPECT_GE(panel->height(), panel->heightForWidth(340));
    for (auto* r : view->findChildren<ProviderRow*>()) EXPECT_GE(r->height(), r->sizeHint().height());
}

TEST_F(ConnectPanelTest, OneRowExpandedAtATime) {
    auto view = make();
    tap(*view, Provider::digitalocean);
    EXPECT_EQ(view->expanded(), Provider::digitalocean);
    EXPECT_TRUE(view->lastChangeAnimated());
    EXPECT_TRUE(row(*view, Provider::digitalocean)->isExpanded());
    EXPECT_TRUE(row(*view, Provider::digitalocean)->headerAccessibleName().endsWith("expanded"));
    // Opening a second row closes the first without a tap on it. The accessible name has to follow
    // as well, since it is how a screen reader learns whether the row is open.
    tap(*view, Provider::b2);
    EXPECT_EQ(view->expanded(), Provider::b2);
    EXPECT_FALSE(row(*view, Provider::digitalocean)->isExpanded());
    EXPECT_TRUE(row(*view, Provider::digitalocean)->headerAccessibleName().endsWith("collapsed"));
    // Changed after the panel was made, so the panel must look at the setting when a row changes
    // and not just once at the start.
    desktop.setAnimationsEnabled(false);  // reduce motion
    // A second tap on the open row closes it and leaves none open, hence the nullopt. The change
    // still happens with animations off; it is just not animated.
    tap(*view, Provider::b2);
    EXPECT_EQ(view->expanded(), std::nullopt);
    EXPECT_FALSE(view->lastChangeAnimated());
    tap(*view, Provider::s3);
    EXPECT_FALSE(view->lastChangeAnimated());
}

// A row shows one of two arrangements: sign-in together with the advanced-keys button, or the
// use-keys button alone. Checking the three buttons in each case makes sure the arrangements never
// mix.
TEST_F(ConnectPanelTest, ExpandedBlockFollowsOneClick) {
    struct Case {
        Provider provider;
        bool registered;
        bool signIn;
    };
    // The flag concerns R2 only. With it true, S3 and DigitalOcean still expect no sign-in,
    // because the hook in make() answers false for them.
    const Case cases[] = {{Provider::r2, true, true},
                          {Provider::r2, false, false},
                          {Provider::s3, true, false},
                          {Provider::digitalocean, true, false}};  // no client configured
    for (const auto& c : cases) {
        // Set before make() so that the new panel sees this case's value from the start. The view
        // is destroyed at the end of each pass, before the next make() replaces the manager.
        r2Registered = c.registered;
        auto view = make();
        tap(*view, c.provider);
        auto* r = row(*view, c.provider);
        EXPECT_EQ(r->findChild<QPushButton*>("sign-in") != nullptr, c.signIn);
        EXPECT_EQ(r->findChild<QPushButton*>("advanced-keys") != nullptr, c.signIn);
        EXPECT_EQ(r->findChild<QPushButton*>("use-keys") != nullptr, !c.signIn);
    }
}

TEST_F(ConnectPanelTest, AccountRows) {
    // Four kinds of account. R2 is flagged for reconnecting although its token has 48 hours left,
    // so the flag must win over the expiry. S3 has no expiry. DigitalOcean is signed in for
    // another 72 hours. "ceph" is not among the listed providers, so its title falls back to the
    // stored name.
    auto view = make({account("r2", "r2:A:tm", true, kNow + std::chrono::hours(48)),
                      account("s3", "s3:tm"),
                      account("digitalocean", "digitalocean:team:tm", false,
                              kNow + std::chrono::hours(72)),
                      account("ceph", "ceph:tm")});
    // The labels are matched by position, so the checks below rely on findChildren() returning the
    // rows in the order in which the accounts were given.
    const auto titles = view->findChildren<QLabel*>("account-title");
    const auto status = view->findChildren<QLabel*>("account-status");
    ASSERT_EQ(titles.size(), 4);
    EXPECT_EQ(titles[0]->text(), "Cloudflare R2");
    EXPECT_EQ(status[0]->text(), QString::fromUtf8("Sign-in expired \u2014 reconnect"));
    EXPECT_EQ(status[1]->text(), "Keys verified");
    EXPECT_TRUE(status[2]->text().startsWith(QString::fromUtf8("Signed in \u00b7 renews ")));
    // 72 hours after the fixed clock is three days. The text is checked by its beginning and this
    // digit, which leaves the rest of the wording free.
    EXPECT_TRUE(status[2]->text().contains("3")) << status[2]->text().toStdString();
    EXPECT_EQ(titles[3]->text(), "ceph");
    auto dots = view->findChildren<Dot*>();
    // One dot for each of the four accounts. A dot anywhere else in the panel would shift the
    // indexes used below.
    ASSERT_EQ(dots.size(), 4);
    EXPECT_EQ(dots[0]->token(), SurfacesToken::failure);
    EXPECT_EQ(dots[1]->token(), SurfacesToken::success);
    EXPECT_EQ(view->findChild<QLabel*>("empty-state"), nullptr);
}

// Both accounts are of the same provider, so the busy state has to be kept by keychain name. Keyed
// by provider, the spinner would show on both rows.
TEST_F(ConnectPanelTest, DisconnectShowsTheSpinnerOnItsOwnRow) {
    auto view = make({account("s3", "s3:one"), account("s3", "s3:two")});
    auto* first = view->findChild<QWidget*>("account-s3:one");
    auto* menu = first->findChild<QToolButton*>("account-menu");
    ASSERT_NE(menu, nullptr);
    auto actions = menu->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Disconnect");
    EXPECT_EQ(actions[1]->text(), "Forget (keep provider key)");
    actions[0]->trigger();
    QCoreApplication::processEvents();
    EXPECT_TRUE(M::isBusy(view->operations(), M::RowKey::account("s3:one")));
    // The rows are looked up anew from the view instead of through the earlier pointers, because
    // the panel may have replaced the widgets when the operation began.
    EXPECT_NE(view->findChild<QWidget*>("account-s3:one")->findChild<QWidget*>("account-busy"), nullptr);
    EXPECT_EQ(view->findChild<QWidget*>("account-s3:two")->findChild<QWidget*>("account-busy"), nullptr);
    EXPECT_NE(view->findChild<QWidget*>("account-s3:two")->findChild<QToolButton*>("account-menu"), nullptr);
    // Lets the waiting hook return. qWaitFor() runs the event loop while it waits, which is what
    // allows the result to reach the panel; a plain sleep here would hold that up.
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->operations().empty(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->findChild<QWidget*>("account-s3:one")->findChild<QWidget*>("account-busy"), nullptr);
}

TEST_F(ConnectPanelTest, ForgetKeepsTheProviderKeyAndLedgersWhatIsLeft) {
    const std::string left =
        "Delete the token named brantel-* at https://dash.example/tokens "
        "when you're ready.";
    struct Case {
        std::optional<std::string> answer;
        std::vector<std::string> ledger;  // the manual steps parked afterwards
    };
    // The first case has a sentence for the person, which must be parked in the ledger and shown.
    // The second has none, so the ledger must stay empty and hidden. The account is forgotten
    // either way.
    for (const Case& c : {Case{left, {left}}, Case{std::nullopt, {}}}) {
        SCOPED_TRACE(c.answer.value_or("(no sentence)"));
        forgetLine = c.answer;
        forgotten.clear();
        auto view = make({account("r2", "r2:A:tm"), account("s3", "s3:tm")});
        auto* menu =
            view->findChild<QWidget*>("account-r2:A:tm")->findChild<QToolButton*>("account-menu");
        ASSERT_NE(menu, nullptr);
        // value(1) gives null if the menu is shorter than expected, so the check on the next line
        // fails cleanly where an index operator would read out of range.
        QAction* forget = menu->menu()->actions().value(1);
        ASSERT_NE(forget, nullptr);
        ASSERT_EQ(forget->text(), "Forget (keep provider key)");
        forget->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->operations().empty(); }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(forgotten, std::vector<std::string>{"r2:A:tm"});
        std::vector<std::string> parked;
        // The ledger is kept in a local so that it outlives the loop over its lines. Calling
        // parkedLines() on a temporary in the loop header could leave the loop with a destroyed
        // object.
        const auto stored = manager->ledger();
        for (const auto& line : stored.parkedLines()) parked.push_back(line.displayText());
        EXPECT_EQ(parked, c.ledger);
        auto* ledger = view->findChild<QWidget*>("ledger");
        EXPECT_EQ(ledger->isVisible(), c.answer.has_value());
        // The stored lines were compared above; this compares what is on screen. Both are needed,
        // as either could be right without the other.
        std::vector<std::string> shown;
        for (auto* l : ledger->findChildren<QLabel*>("ledger-line"))
            shown.push_back(l->text().toStdString());
        EXPECT_EQ(shown, c.ledger);
        if (c.answer) {
            auto* done = view->findChild<QPushButton*>("ledger-done");
            ASSERT_NE(done, nullptr);
            EXPECT_EQ(done->text(), "All cleaned up");
        }
    }
}

// The button's title depends on whether there is something for the person to do. The notice that
// the password was rotated asks for nothing, so alone it gets "Done"; with manual steps beside it
// the title is "All cleaned up".
TEST_F(ConnectPanelTest, LedgerOrderDoneTitleAndRetry) {
    const std::string rotated = ConnectKit::ConnectCopy::passwordRotatedLine();
    const std::string failed = ConnectKit::ConnectCopy::passwordRotationFailedLine();
    {
        // In a block of its own so that this view is gone before the next make() replaces the
        // manager it points to.
        auto view = make({}, {rotated});
        EXPECT_TRUE(view->findChild<QWidget*>("ledger")->isVisible());
        EXPECT_EQ(view->findChild<QPushButton*>("ledger-done")->text(), "Done");
        EXPECT_TRUE(view->findChildren<QLabel*>("ledger-line").isEmpty());
    }
    // Given as rotated, manual step, failed, and expected as two ledger lines followed by the
    // rotated notice: the notice moves to the end whatever its place in the list.
    auto view = make({}, {rotated, "Delete the token brantel-abc123 at Cloudflare.", failed});
    EXPECT_EQ(view->findChild<QPushButton*>("ledger-done")->text(), "All cleaned up");
    QStringList order;
    for (auto* l : view->findChild<QWidget*>("ledger")->findChildren<QLabel*>()) {
        // The ledger may hold labels that are not entries, so the order is taken from the names
        // with this prefix alone.
        if (l->objectName().startsWith("ledger-")) order << l->objectName();
    }
    EXPECT_EQ(order, (QStringList{"ledger-line", "ledger-line", "ledger-rotated"}));
    auto* retry = view->findChild<QPushButton*>("retry-rotation");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), "Try again");
    QTest::mouseClick(retry, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(M::isRotating(view->operations()));
    // Fetched again because the panel may have rebuilt the ledger when the rotation started,
    // leaving the earlier pointer stale. The button is disabled meanwhile, so a second click
    // cannot start another rotation.
    retry = view->findChild<QPushButton*>("retry-rotation");
    EXPECT_EQ(retry->text(), QString::fromUtf8("Trying\u2026"));
    EXPECT_FALSE(retry->isEnabled());
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !M::isRotating(view->operations()); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->findChild<QPushButton*>("retry-rotation")->text(),
              "Try again");
    QTest::mouseClick(view->findChild<QPushButton*>("ledger-done"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->findChild<QWidget*>("ledger")->isVisible());
}

// The ledger from the keyboard: Return on "Try again" keeps the keyboard with the panel while the
// rotation runs (the button works, disabled) and gives it back to "Try again" once it is done;
// Return on "Done" takes the ledger away and the keyboard goes to the panel's first control.
TEST_F(ConnectPanelTest, TheLedgersKeysKeepTheKeyboardsPlace) {
    auto view = make({}, {ConnectKit::ConnectCopy::passwordRotationFailedLine()});
    view->activateWindow();
    // Qt reports a focus widget only while one of the application's windows is active, so without
    // this wait the focus checks below would see null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* retry = view->findChild<QPushButton*>("retry-rotation");
    ASSERT_TRUE(BrantelRuntime::Testing::tabTo(view.get(), retry));
    QTest::keyClick(retry, Qt::Key_Return);
    QCoreApplication::processEvents();
    ASSERT_TRUE(M::isRotating(view->operations()));
    // A disabled button cannot keep the focus, so the panel itself takes it. Otherwise Qt would
    // move it to another control or drop it, and the person would lose their place.
    EXPECT_EQ(QApplication::focusWidget(), view->findChild<QWidget*>("connect-panel"))
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !M::isRotating(view->operations()); }, 5000));
    QCoreApplication::processEvents();
    retry = view->findChild<QPushButton*>("retry-rotation");
    EXPECT_EQ(QApplication::focusWidget(), retry)
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
    auto* done = view->findChild<QPushButton*>("ledger-done");
    ASSERT_TRUE(BrantelRuntime::Testing::tabTo(view.get(), done));
    QTest::keyClick(done, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->findChild<QWidget*>("ledger")->isVisible());
    // With no accounts and the ledger gone, the header of the first provider row, R2, is the first
    // control left.
    EXPECT_EQ(QApplication::focusWidget(), row(*view, Provider::r2)->header())
        << BrantelRuntime::Testing::nameOf(QApplication::focusWidget());
}

TEST_F(ConnectPanelTest, KeySheetIsALayerOfThePanel) {
    auto view = make();
    tap(*view, Provider::s3);
    // S3 has no one-click sign-in in this fixture, so its opened row has the use-keys button that
    // leads to the sheet.
    row(*view, Provider::s3)->findChild<QPushButton*>("use-keys")->click();
    EXPECT_EQ(view->modal(), M::Modal::keySheet(Provider::s3));
    auto* sheet = qobject_cast<GuidedKeysSheet*>(view->currentSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // The sheet must be a child drawn inside the panel and not a window of its own.
    EXPECT_FALSE(sheet->isWindow());
    EXPECT_EQ(view->expanded(), Provider::s3);  // opening a sheet keeps the expansion
    // A late dismissal of the other kind changes nothing; Escape is the sheet's Cancel.
    view->apply(M::ModalEvent::sheetDismissed());
    EXPECT_EQ(view->modal(), M::Modal::keySheet(Provider::s3));
    // Escape is sent to a text field, where a person would be typing, so the key has to travel up
    // from the field to the sheet to count as Cancel.
    sheet->field("bucket")->setFocus();
    QTest::keyClick(sheet->field("bucket"), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->modal(), M::Modal::none());
    EXPECT_EQ(view->currentSheet(), nullptr);
}

// Builds the panel by hand because make() shows it at once, while the initial values have to be
// set before it appears. The hooks, the desktop and the workspace are left unset, so the panel
// must also be able to open without them.
TEST_F(ConnectPanelTest, InitialSheetOpensOnAppearance) {
    manager = std::make_unique<ConnectKit::ConnectionManager>(ConnectKit::ConnectState{},
                                                              ConnectKit::ConnectionManager::Options{});
    ConnectPanelView::Services s;
    s.manager = manager.get();
    s.http = &http;
    s.pasteboard = &pasteboard;
    ConnectPanelView view(s);
    view.initialSheet = SnapshotSheet::guidedKeys;
    view.initialExpandedRow = Provider::b2;
    view.show();
    // The snapshot setting names no provider; the sheet opens for R2. The row asked for in
    // initialExpandedRow is not opened when a sheet is asked for too.
    EXPECT_EQ(view.modal(), M::Modal::keySheet(Provider::r2));
    EXPECT_EQ(view.expanded(), std::nullopt);
}

TEST_F(ConnectPanelTest, AccessKeySheetForm) {
    auto view = make();
    view->apply(M::ModalEvent::openKeySheet(Provider::other));
    auto* sheet = qobject_cast<GuidedKeysSheet*>(view->currentSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->field("endpoint")->text(), "https://");
    EXPECT_FALSE(sheet->connectButton()->isEnabled());
    EXPECT_EQ(sheet->connectButton()->text(), "Verify && connect");  // shown as "Verify & connect"
    EXPECT_EQ(sheet->findChild<QPushButton*>("copy-policy"), nullptr);
    // The template is a place to fill in: no failure before the person edits it.
    EXPECT_EQ(sheet->endpointProblemText(), QString());
    QTest::keyClicks(sheet->field("endpoint"), "s3.");
    QTest::keyClick(sheet->field("endpoint"), Qt::Key_Backspace);
    QTest::keyClick(sheet->field("endpoint"), Qt::Key_Backspace);
    QTest::keyClick(sheet->field("endpoint"), Qt::Key_Backspace);
    EXPECT_EQ(sheet->endpointProblemText(),
              "The endpoint needs a host name, such as s3.example.com.");
    QTest::keyClicks(sheet->field("endpoint"), "s3.example.com");
    QTest::keyClicks(sheet->field("bucket"), "tm");
    QTest::keyClicks(sheet->field("access-key"), "AK");
    EXPECT_FALSE(sheet->findChild<QPushButton*>("clear-clipboard")->isVisible());
    QTest::keyClicks(sheet->field("secret"), "hunter2");
    // Endpoint, bucket, access key and secret are filled by now, and that is enough for this
    // provider: the region was never touched.
    EXPECT_TRUE(sheet->connectButton()->isEnabled());
    EXPECT_EQ(sheet->endpointProblemText(), QString());
    // The field must show something other than the secret, and the secret must not reach assistive
    // tools through the accessible name either.
    EXPECT_NE(sheet->field("secret")->displayText(), "hunter2");
    EXPECT_NE(sheet->field("secret")->accessibleName(), "hunter2");
    auto* clear = sheet->findChild<QPushButton*>("clear-clipboard");
    EXPECT_TRUE(clear->isVisible());
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_FALSE(clear->isVisible());
    // Once used, the button stays away: typing more of the secret must not bring it back as the
    // first typing did.
    QTest::keyClicks(sheet->field("secret"), "x");
    EXPECT_FALSE(clear->isVisible());

    // A template with a host or a port left empty would be a malformed endpoint: the field
    // starts empty, its placeholder showing the form.
    view->apply(M::ModalEvent::openKeySheet(Provider::minio));
    // Opening a sheet while another is open replaces it, so the pointer is taken again after each
    // openKeySheet() and the old one is no longer used.
    sheet = qobject_cast<GuidedKeysSheet*>(view->currentSheet());
    EXPECT_EQ(sheet->field("endpoint")->text(), "");
    EXPECT_EQ(sheet->field("endpoint")->placeholderText(), "https://<host>:<port>");
    EXPECT_EQ(sheet->findChild<QPushButton*>("endpoint-link"), nullptr);
    EXPECT_EQ(sheet->endpointProblemText(), QString());

    // The console links: both for the five hosted providers, each opening its page; none for
    // MinIO and other S3-compatible storage.
    for (Provider p : ConnectPanelView::entries()) {
        SCOPED_TRACE(p.title());
        view->apply(M::ModalEvent::openKeySheet(p));
        sheet = qobject_cast<GuidedKeysSheet*>(view->currentSheet());
        ASSERT_NE(sheet, nullptr);
        const bool hosted = p != Provider::minio && p != Provider::other;
        auto* endpointLink = sheet->findChild<QPushButton*>("endpoint-link");
        auto* keysLink = sheet->findChild<QPushButton*>("access-key-link");
        // Fatal on a mismatch, because the clicks below use both links without a further null
        // check.
        ASSERT_EQ(endpointLink != nullptr, hosted);
        ASSERT_EQ(keysLink != nullptr, hosted);
        if (!hosted) continue;
        EXPECT_EQ(endpointLink->text(), "Find my endpoint");
        // Cleared for each provider so that the comparison covers just these two clicks, in the
        // order endpoint, then keys.
        workspace.calls.clear();
        QTest::mouseClick(endpointLink, Qt::LeftButton);
        QTest::mouseClick(keysLink, Qt::LeftButton);
        EXPECT_EQ(workspace.calls,
                  (std::vector<QString>{"open " + QString::fromStdString(*p.endpointLink()),
                                        "open " + QString::fromStdString(*p.keysLink())}));
    }

    view->apply(M::ModalEvent::openKeySheet(Provider::s3));
    sheet = qobject_cast<GuidedKeysSheet*>(view->currentSheet());
    auto* policy = sheet->findChild<QPushButton*>("copy-policy");
    auto* policyLine = sheet->findChild<QLabel*>("policy-line");
    ASSERT_NE(policy, nullptr);
    ASSERT_NE(policyLine, nullptr);
    EXPECT_FALSE(policy->isEnabled());
    // Until a bucket is named, the line says what the policy waits for.
    EXPECT_EQ(policyLine->text(), "Name the bucket above to make its one-bucket policy.");
    // No endpoint until a region is typed; then the region's own, as it is typed.
    EXPECT_EQ(sheet->field("endpoint")->text(), "");
    QTest::keyClicks(sheet->field("region"), "eu-west-1");
    EXPECT_EQ(sheet->field("endpoint")->text(), "https://s3.eu-west-1.amazonaws.com");
    QTest::keyClicks(sheet->field("bucket"), "tm");
    EXPECT_TRUE(policy->isEnabled());
    EXPECT_EQ(policyLine->text(), "The one-bucket policy is ready to copy.");
    // Other fields edited, the endpoint not the person's own: no failure shown.
    EXPECT_EQ(sheet->endpointProblemText(), QString());
    QTest::mouseClick(policy, Qt::LeftButton);
    EXPECT_EQ(policy->text(), "Copied");
    // The policy copied must carry the bucket typed above, not a placeholder for it.
    EXPECT_TRUE(pasteboard.text()->contains("tm"));
}

// ---- Drawn in the palette it shows in

// The window palettes of the application's two appearances, as far as the panel draws with them.
QPalette windowPalette(bool dark) {
    QPalette p;
    // Sets the colour for the active, inactive and disabled groups alike, so the picture does not
    // depend on whether the window is active. fromRgb() ignores the alpha byte, so six-digit
    // values come out opaque.
    auto set = [&p](QPalette::ColorRole role, unsigned rgb) {
        p.setColor(role, QColor::fromRgb(rgb));
    };
    set(QPalette::Window, dark ? 0x1E1F22 : 0xECECEC);
    set(QPalette::WindowText, dark ? 0xE8E8EA : 0x1D1D1F);
    set(QPalette::Text, dark ? 0xE8E8EA : 0x1D1D1F);
    set(QPalette::ButtonText, dark ? 0xE8E8EA : 0x1D1D1F);
    set(QPalette::Base, dark ? 0x161719 : 0xFFFFFF);
    set(QPalette::Button, dark ? 0x2E3034 : 0xFAFAFA);
    set(QPalette::PlaceholderText, dark ? 0x98989F : 0x69696E);
    set(QPalette::Mid, dark ? 0x484A50 : 0xC6C6C8);
    return p;
}

using BrantelRuntime::Testing::contrastIn;

// The panel is made without a parent, as the popover's host makes it, then shown in a light
// window; the window turns dark while the panel is open. The subtitle, the trust sentence and
// every provider row read at 4.5:1 on their background in both, and the divider takes the
// window's separator colour.
TEST_F(ConnectPanelTest, AnOpenPanelFollowsASwitchOfAppearance) {
    QWidget window;
    window.setPalette(windowPalette(false));
    ConnectPanelView* view = inWindow(window, make());
    QCoreApplication::processEvents();

    // Run once for each appearance on the same open panel. A failed ASSERT in here leaves the
    // lambda and not the test, so the steps after it still run.
    auto measure = [&](const char* appearance) {
        SCOPED_TRACE(appearance);
        QCoreApplication::processEvents();
        const QImage image = window.grab().toImage();
        std::vector<QWidget*> texts;
        for (QLabel* l : view->findChildren<QLabel*>())
            if (l->isVisible() && !l->text().isEmpty()) texts.push_back(l);
        for (ProviderRow* r : view->findChildren<ProviderRow*>()) texts.push_back(r->header());
        // Keeps the loop from passing with little or nothing in it, for example if the labels were
        // not visible yet.
        ASSERT_GE(texts.size(), 9u);  // the headline, the clause, the trust line, seven rows
        for (QWidget* t : texts) {
            const QRect area(t->mapTo(&window, QPoint(0, 0)), t->size());
            EXPECT_GE(contrastIn(image, area), 4.5)
                << t->objectName().toStdString() << " "
                << (qobject_cast<QLabel*>(t) ? qobject_cast<QLabel*>(t)->text() : QString())
                       .toStdString();
        }
        auto* divider = view->findChild<Divider*>();
        ASSERT_NE(divider, nullptr);
        // The middle of the divider's top row. Widget coordinates are used directly as image
        // pixels, which match when the device pixel ratio is 1.
        const QPoint at = divider->mapTo(&window, QPoint(divider->width() / 2, 0));
        EXPECT_EQ(QColor(image.pixel(at)), window.palette().color(QPalette::Mid));
    };
    measure("light");
    const QRgb lightCorner = window.grab().toImage().pixel(0, 0);
    window.setPalette(windowPalette(true));
    measure("dark");
    // Shows that the switch really reached the picture. Without it, a panel that had stayed light
    // could pass the contrast checks of both rounds.
    EXPECT_NE(window.grab().toImage().pixel(0, 0), lightCorner);

    // The access-key sheet, opened in the dark window and switched back to light: its texts read,
    // and every field's box shows its edge at 3:1 on the window.
    view->apply(M::ModalEvent::openKeySheet(Provider::s3));
    auto* sheet = qobject_cast<GuidedKeysSheet*>(view->currentSheet());
    ASSERT_NE(sheet, nullptr);
    // Dark comes first because the window is dark when the sheet opens; the second pass is then
    // the switch made while the sheet is open.
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "sheet, dark" : "sheet, light");
        window.setPalette(windowPalette(dark));
        QCoreApplication::processEvents();
        const QImage image = window.grab().toImage();
        for (QLabel* l : sheet->findChildren<QLabel*>()) {
            if (!l->isVisible() || l->text().isEmpty()) continue;
            const QRect area(l->mapTo(&window, QPoint(0, 0)), l->size());
            EXPECT_GE(contrastIn(image, area), 4.5) << l->text().toStdString();
        }
        for (QLineEdit* field : sheet->findChildren<QLineEdit*>()) {
            // Compares a pixel on the field's left edge, halfway down, with one three pixels
            // further left. The field therefore has to stand at least three pixels in from the
            // window's left side.
            const QPoint edge = field->mapTo(&window, QPoint(0, field->height() / 2));
            const QColor outside(image.pixel(edge - QPoint(3, 0)));
            EXPECT_GE(BrantelRuntime::contrast(QColor(image.pixel(edge)), outside), 3.0)
                << field->objectName().toStdString();
        }
    }
}

// The ledger's marks (a tick on green, a warning cut out of red) show the panel's surface through
// their cut-outs, in light and dark: every pixel of a mark is a blend of the surface and the
// mark's colour, none of a third (the black of a cleared pixel). Pictured as
// connect-ledger-marks-<appearance>.png when BRANTEL_SCREENSHOT_DIR names a folder.
// Secondary text on the screens' fills reads at 4.5:1 where it stands, in light and dark: an
// opened provider row's description on the row's fill, and the ledger's "All cleaned up" on the
// ledger's, read from the picture.
TEST_F(ConnectPanelTest, SecondaryTextOnAFillReads) {
    QWidget window;
    ConnectPanelView* view =
        inWindow(window, make({}, {"Delete the token brantel-abc123 at Cloudflare."}));
    tap(*view, Provider::s3);
    // Waits for the opening to finish, since a picture taken part-way could show the description
    // clipped or not yet in its place.
    QTest::qWait(300);  // the row's opening
    // Found by its text and by being visible, so a label with the same text in a closed row is not
    // taken by mistake.
    QLabel* help = nullptr;
    for (QLabel* l : view->findChildren<QLabel*>())
        if (l->isVisible() && l->text() == qs(ConnectKit::ConnectCopy::keysHelpLine())) help = l;
    ASSERT_NE(help, nullptr);
    auto* done = view->findChild<QPushButton*>("ledger-done");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), "All cleaned up");
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        window.setPalette(windowPalette(dark));
        QCoreApplication::processEvents();
        const QImage image = window.grab().toImage();
        // An unset or empty variable means no pictures. The picture is saved before the checks, so
        // it is there to look at when one of them fails.
        if (const char* dir = std::getenv("BRANTEL_SCREENSHOT_DIR"); dir && *dir)
            image.save(QString::fromLocal8Bit(dir) + "/connect-texts-on-fills-" +
                       (dark ? "dark" : "light") + ".png");
        // The casts give both pointers one type, which the braced list needs in order to be
        // deduced.
        for (QWidget* text : {static_cast<QWidget*>(help), static_cast<QWidget*>(done)}) {
            SCOPED_TRACE(text->objectName().toStdString());
            EXPECT_GE(contrastIn(image, QRect(text->mapTo(&window, QPoint(0, 0)), text->size())),
                      4.5);
        }
    }
}

// The access-key sheet from the keyboard alone: Tab goes round its controls in reading order and
// back, never stuck, the button on a field's help line (its link, "Clear clipboard") read right
// after the field, and every stop (its fields, links and buttons) shows the focus ring at 3:1, in
// light and dark.
TEST_F(ConnectPanelTest, TheKeySheetIsWalkedRoundAndEveryStopShows) {
    QWidget window;
    ConnectPanelView* view = inWindow(window, make());
    view->apply(M::ModalEvent::openKeySheet(Provider::s3));
    auto* sheet = qobject_cast<GuidedKeysSheet*>(view->currentSheet());
    ASSERT_NE(sheet, nullptr);
    // Typing a secret makes "Clear clipboard" visible, and only a visible button can be a stop on
    // the walk.
    QTest::keyClicks(sheet->field("secret"), "s");  // its "Clear clipboard" shows
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto child = [sheet](const char* name) { return sheet->findChild<QWidget*>(name); };
    // The pairs name a button and the field it belongs to, so that the walk can expect the button
    // straight after that field even though it sits on the help line.
    const auto stops = BrantelRuntime::Testing::expectWalkedRound(
        &window, sheet, {},
        {{child("endpoint-link"), child("endpoint")},
         {child("access-key-link"), child("access-key")},
         {child("clear-clipboard"), child("secret")}});
    // The fields for endpoint, region, bucket, access key and secret make five, and the three
    // buttons paired above bring it to eight. The minimum also keeps the loop below from passing
    // on an empty list.
    EXPECT_GE(stops.size(), 8u);
    for (bool dark : {false, true}) {
        window.setPalette(windowPalette(dark));
        QCoreApplication::processEvents();
        // The walk is made once and its stops are used for both palettes, since the order does not
        // depend on colours while the focus ring does.
        for (const auto& stop : stops) {
            SCOPED_TRACE(BrantelRuntime::Testing::nameOf(stop) + (dark ? ", dark" : ", light"));
            EXPECT_GE(BrantelRuntime::Testing::focusMarkOf(&window, stop), 3.0);
        }
    }
}

TEST_F(ConnectPanelTest, LedgerMarksShowTheSurfaceThroughTheirCutOuts) {
    QWidget window;
    ConnectPanelView* view =
        inWindow(window, make({}, {ConnectKit::ConnectCopy::passwordRotatedLine(),
                                   "Delete the token brantel-abc123 at Cloudflare."}));
    const QList<SymbolView*> marks = view->findChild<QWidget*>("ledger")->findChildren<SymbolView*>();
    // One mark for the rotated notice and one for the manual step. Fatal on a mismatch, so that a
    // missing mark cannot let the loop pass.
    ASSERT_EQ(marks.size(), 2);
    for (bool dark : {false, true}) {
        const QString appearance = dark ? "dark" : "light";
        SCOPED_TRACE(appearance.toStdString());
        window.setPalette(windowPalette(dark));
        QCoreApplication::processEvents();
        const QImage image = window.grab().toImage();
        if (const char* dir = std::getenv("BRANTEL_SCREENSHOT_DIR"); dir && *dir)
            image.save(QString::fromLocal8Bit(dir) + "/connect-ledger-marks-" + appearance + ".png");
        for (SymbolView* mark : marks) {
            const QRect box(mark->mapTo(&window, QPoint(0, 0)), mark->size());
            // The surface colour is read from the picture around the mark, and the mark's own
            // colour is asked for after the switch, so both ends of the blend belong to the
            // current appearance. A result up to 6 counts as a blend; a pixel of some third colour
            // would raise it.
            EXPECT_LE(BrantelRuntime::Testing::strayFromBlend(
                          image, box, BrantelRuntime::Testing::surroundOf(image, box),
                          mark->color().rgb()),
                      6.0)
                << mark->name().toStdString();
        }
    }
}

}  // namespace
}  // namespace BrantelConnect
